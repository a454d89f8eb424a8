// Capturing the process log in a test.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lumrake::testsupport {

// Collects the message of every log line written while it lives (from any
// thread), without the time and source prefix and without the final line
// break; the log goes back to standard error when it is destroyed. One at a
// time per process. Keeps the first kMaxLines messages only, so that a test
// that logs in a loop for long does not grow without bound.
// Reading (and Clear) first writes the lines LOG_QUEUED has queued
// (base::FlushLog), so a test sees every line logged before it reads.
class LogCapture {
 public:
  static constexpr std::size_t kMaxLines = 200000;

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages so far, oldest first.
  std::vector<std::string> Lines() const;
  // All messages so far, each followed by a line break.
  std::string Text() const;
  // How many messages equal message.
  int Count(std::string_view message) const;
  // The index of the first message equal to message, or -1.
  int IndexOf(std::string_view message) const;
  bool Contains(std::string_view message) const { return IndexOf(message) >= 0; }
  // Forgets the messages so far.
  void Clear();

  // The message of one finished log line "YYYY/MM/DD HH:MM:SS.uuuuuu
  // /path/file.cpp:LINE: message\n"; a line without that prefix whole.
  static std::string_view MessageOf(std::string_view line);

 private:
  mutable std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace lumrake::testsupport
