#include "base/log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace lumrake::base {

namespace {

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void LogLine(const char* file, int line, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  std::string text =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} {}:{}: {}", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1'000'000, file, line, message);
  if (text.empty() || text.back() != '\n') text += '\n';
  std::lock_guard lock(LogMutex());
  if (Sink()) {
    Sink()(text);
  } else {
    WriteAll(STDERR_FILENO, text);
  }
}

void Fatal(std::string_view message, int status) {
  std::string text(message);
  if (text.empty() || text.back() != '\n') text += '\n';
  {
    std::lock_guard lock(LogMutex());
    WriteAll(STDERR_FILENO, text);
  }
  std::_Exit(status);
}

void SetLogSinkForTest(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(LogMutex());
  Sink() = std::move(sink);
}

}  // namespace lumrake::base
