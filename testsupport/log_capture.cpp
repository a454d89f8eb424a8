#include "testsupport/log_capture.hpp"

#include <algorithm>
#include <cctype>

#include "base/log.hpp"

namespace lumrake::testsupport {

LogCapture::LogCapture() {
  base::SetLogSinkForTest([this](std::string_view line) {
    std::string_view message = MessageOf(line);
    std::lock_guard lock(mutex_);
    if (lines_.size() < kMaxLines) lines_.emplace_back(message);
  });
}

LogCapture::~LogCapture() { base::SetLogSinkForTest({}); }

std::vector<std::string> LogCapture::Lines() const {
  base::FlushLog();  // the lines queued before the call are in
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string LogCapture::Text() const {
  base::FlushLog();  // the lines queued before the call are in
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& l : lines_) out.append(l).push_back('\n');
  return out;
}

int LogCapture::Count(std::string_view message) const {
  base::FlushLog();  // the lines queued before the call are in
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count(lines_.begin(), lines_.end(), message));
}

int LogCapture::IndexOf(std::string_view message) const {
  base::FlushLog();  // the lines queued before the call are in
  std::lock_guard lock(mutex_);
  const auto it = std::find(lines_.begin(), lines_.end(), message);
  return it == lines_.end() ? -1 : static_cast<int>(it - lines_.begin());
}

void LogCapture::Clear() {
  base::FlushLog();  // the lines queued before the call are in
  std::lock_guard lock(mutex_);
  lines_.clear();
}

std::string_view LogCapture::MessageOf(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  // Date and time, then the source path up to ":LINE: ".
  const auto date = line.find(' ');
  const auto time = date == std::string_view::npos ? date : line.find(' ', date + 1);
  if (time == std::string_view::npos) return line;
  for (auto colon = line.find(':', time + 1); colon != std::string_view::npos; colon = line.find(':', colon + 1)) {
    std::size_t end = colon + 1;
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
    if (end > colon + 1 && line.substr(end, 2) == ": ") return line.substr(end + 2);
  }
  return line;
}

}  // namespace lumrake::testsupport
