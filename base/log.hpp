// The process logger: one whole line per message on standard error, never
// interleaved between threads, prefixed with
//   YYYY/MM/DD HH:MM:SS.uuuuuu /absolute/path/of/source.cpp:LINE:
// (local time). A line break is added only when the message lacks one.
//
// Two ways to log a line:
//
// LOG writes the line itself, under the log's write lock, with a blocking
// write: it waits for standard error, and first writes every line
// LOG_QUEUED has queued before it, so that the log reads in the order things
// happened on each thread.
//
// LOG_QUEUED is for threads that must not wait for standard error (the
// acquisition loop). It formats the line, its time taken at the call, into a
// slot of a bounded queue without allocating, and returns; a writer thread
// writes the queued lines in order. It never waits for the writing: the
// queue's lock is held only to copy the line into its slot. A line (with its
// line break) longer than kQueuedLineBytes is cut to that size and ends with
// "…" and a line break. When the queue is full the line is dropped and
// counted; where lines were dropped the log holds one line
// "log: N lines dropped: standard error too slow" (with the usual prefix,
// the time of the first dropped line), before the next line written after
// them. The queue's memory, kLogQueueLines slots of a little over
// kQueuedLineBytes (about 2 MiB), is allocated once, by the first
// LOG_QUEUED, which also starts the writer thread; a process that never
// calls it has neither.
//
// At process exit (exit() or a return from main, not _Exit or Fatal's own
// exit) the lines queued by then are written by the writer thread; the exit
// waits for them as long as the writing makes progress, and gives up once
// standard error has taken nothing for a second: the lines still queued then
// are lost, without a word, since standard error takes none.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <string_view>

namespace lumrake::base {

// The longest line LOG_QUEUED writes, prefix and line break included.
inline constexpr std::size_t kQueuedLineBytes = 512;
// How many lines the queue holds; the line the writer is writing keeps its
// slot until it is written.
inline constexpr std::size_t kLogQueueLines = 4096;

void LogLine(const char* file, int line, std::string_view message);

namespace detail {
void LogQueued(const char* file, int line, fmt::string_view format, fmt::format_args args);
}  // namespace detail

template <typename... Args>
void LogQueued(const char* file, int line, fmt::format_string<Args...> format, Args&&... args) {
  detail::LogQueued(file, line, format, fmt::make_format_args(args...));
}

// Writes every line queued before the call (on the calling thread, if the
// writer thread has not yet), and returns when they are written; a drop
// notice due after them too.
void FlushLog();

// Writes every queued line to standard error (or the test sink), then
// message and a line break to standard error, and ends the process with
// status.
[[noreturn]] void Fatal(std::string_view message, int status = 1);

// Tests only: every finished log line (with its prefix and line break) goes
// to sink instead of standard error; an empty function restores stderr.
// Lines queued before the call go to the sink that was set before it. The
// sink is called one line at a time, in the log's order, under the log's
// write lock: by the thread that logs with LOG, by the writer thread for
// queued lines, or by the thread calling FlushLog, Fatal or
// SetLogSinkForTest for the queued lines these write. A sink must not log.
void SetLogSinkForTest(std::function<void(std::string_view line)> sink);

}  // namespace lumrake::base

// LOG("state transition: {} -> {}", from, to)
#define LOG(...) ::lumrake::base::LogLine(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
// LOG_QUEUED("{:>5}. {}", count, text): as LOG, through the queue.
#define LOG_QUEUED(...) ::lumrake::base::LogQueued(__FILE__, __LINE__, __VA_ARGS__)
