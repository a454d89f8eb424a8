// The process logger: one whole line per message on standard error, never
// interleaved between threads, prefixed with
//   YYYY/MM/DD HH:MM:SS.uuuuuu /absolute/path/of/source.cpp:LINE:
// (local time). A line break is added only when the message lacks one.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace lumrake::base {

void LogLine(const char* file, int line, std::string_view message);

// Writes message and a line break to standard error and ends the process
// with status.
[[noreturn]] void Fatal(std::string_view message, int status = 1);

// Tests only: every finished log line (with its prefix and line break) goes
// to sink instead of standard error; an empty function restores stderr.
void SetLogSinkForTest(std::function<void(std::string_view line)> sink);

}  // namespace lumrake::base

// LOG("state transition: {} -> {}", from, to)
#define LOG(...) ::lumrake::base::LogLine(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
