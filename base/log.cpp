#include "base/log.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace lumrake::base {

namespace {

using Clock = std::chrono::steady_clock;

// How many queued lines one writev takes.
constexpr std::size_t kBatchLines = 64;
// At exit: how long the writing may make no progress before the lines still
// queued are given up.
constexpr std::chrono::seconds kExitStall{1};
// Room for the drop notice: prefix, text and line break.
constexpr std::size_t kNoticeBytes = kQueuedLineBytes;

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

// Writes the whole of iov[0..count), which it consumes.
void WriteAllV(int fd, iovec* iov, int count) {
  while (count > 0) {
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

std::int64_t NowMicros() {
  const auto now = std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
}

// Appends to a fixed buffer what fits of each piece and counts the length
// the whole would need.
struct Appender {
  char* out;
  std::size_t capacity;
  std::size_t size = 0;

  void Put(std::string_view piece) {
    if (size < capacity) std::memcpy(out + size, piece.data(), std::min(piece.size(), capacity - size));
    size += piece.size();
  }
  // value in exactly width decimal digits; 0 <= value < 10^width.
  void Digits(long value, int width) {
    char digits[8];
    for (int i = width - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    Put(std::string_view(digits, static_cast<std::size_t>(width)));
  }
};

// Writes "YYYY/MM/DD HH:MM:SS.uuuuuu file:line: " (local time) into out, at
// most capacity bytes; returns the length it needed. Written piece by
// piece rather than through a format string parsed on every line; fmt only
// for a time that does not fit the fixed widths.
std::size_t FormatPrefix(char* out, std::size_t capacity, std::int64_t micros, const char* file, int line) {
  const auto seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  const int year = tm.tm_year + 1900;
  if (micros < 0 || year < 0 || year > 9999) {
    return fmt::format_to_n(out, capacity, "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} {}:{}: ", year,
                            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1'000'000, file, line)
        .size;
  }
  Appender a{out, capacity};
  a.Digits(year, 4);
  a.Put("/");
  a.Digits(tm.tm_mon + 1, 2);
  a.Put("/");
  a.Digits(tm.tm_mday, 2);
  a.Put(" ");
  a.Digits(tm.tm_hour, 2);
  a.Put(":");
  a.Digits(tm.tm_min, 2);
  a.Put(":");
  a.Digits(tm.tm_sec, 2);
  a.Put(".");
  a.Digits(static_cast<long>(micros % 1'000'000), 6);
  a.Put(" ");
  a.Put(file);
  a.Put(":");
  const fmt::format_int number(line);
  a.Put(std::string_view(number.data(), number.size()));
  a.Put(": ");
  return a.size;
}

// One queued line. A slot from written_ up to produced_ belongs to whoever
// holds the write lock, who reads it without the queue's lock; a free slot
// is written by a producer under the queue's lock.
struct Slot {
  std::array<char, kQueuedLineBytes> text;
  std::size_t size;
  // Lines dropped just before this one, and the time of the first of them.
  std::uint64_t droppedBefore;
  std::int64_t droppedMicros;
};

class Logger {
 public:
  // The one logger, never destroyed: the writer thread and the exit handler
  // may use it while the process's static objects are being destroyed.
  static Logger& Get() {
    static Logger* logger = new Logger();
    return *logger;
  }

  void Write(const char* file, int line, std::string_view message) EXCLUDES(writeMutex_, queueMutex_) {
    std::string text = LineText(NowMicros(), file, line, message);
    MutexLock lock(writeMutex_);
    drain(queuedNow());
    writeOut(text);
  }

  void Queue(const char* file, int line, fmt::string_view format, fmt::format_args args) EXCLUDES(queueMutex_) {
    const std::int64_t micros = NowMicros();
    if (!queueStarted_.load(std::memory_order_acquire)) {
      // Not std::call_once: its thread-local state would make this library
      // (built position-independent for the simulated camera's) need the
      // dynamic loader's TLS entry point, a dependency of its own.
      std::lock_guard lock(startMutex_);
      if (!queueStarted_.load(std::memory_order_acquire)) start();
    }
    std::array<char, kQueuedLineBytes> text;
    const std::size_t size = QueuedText(text, micros, file, line, format, args);
    // The writer thread sleeps only on an empty queue, so only the line that
    // ends that needs to wake it.
    bool wasEmpty = false;
    {
      MutexLock lock(queueMutex_);
      wasEmpty = produced_ == written_;
      if (produced_ - written_ == kLogQueueLines) {
        if (droppedAtTail_++ == 0) droppedAtTailMicros_ = micros;
        return;
      }
      Slot& slot = slots_[produced_ % kLogQueueLines];
      std::memcpy(slot.text.data(), text.data(), size);
      slot.size = size;
      slot.droppedBefore = droppedAtTail_;
      slot.droppedMicros = droppedAtTailMicros_;
      droppedAtTail_ = 0;
      ++produced_;
    }
    if (wasEmpty) queued_.notify_one();
  }

  void Flush() EXCLUDES(writeMutex_, queueMutex_) {
    MutexLock lock(writeMutex_);
    drain(queuedNow());
  }

  [[noreturn]] void Fatal(std::string_view message, int status) EXCLUDES(writeMutex_, queueMutex_) {
    std::string text(message);
    if (text.empty() || text.back() != '\n') text += '\n';
    {
      MutexLock lock(writeMutex_);
      drain(queuedNow());
      WriteAll(STDERR_FILENO, text);
    }
    std::_Exit(status);
  }

  void SetSink(std::function<void(std::string_view)> sink) EXCLUDES(writeMutex_, queueMutex_) {
    MutexLock lock(writeMutex_);
    drain(queuedNow());
    sink_ = std::move(sink);
  }

 private:
  Logger() = default;

  static std::string LineText(std::int64_t micros, const char* file, int line, std::string_view message) {
    std::array<char, kQueuedLineBytes> prefix;
    const std::size_t size = FormatPrefix(prefix.data(), prefix.size(), micros, file, line);
    std::string text(size, '\0');
    // A prefix longer than the buffer (a very long path) is formatted again, whole.
    if (size <= prefix.size()) {
      std::memcpy(text.data(), prefix.data(), size);
    } else {
      FormatPrefix(text.data(), text.size(), micros, file, line);
    }
    text += message;
    if (text.empty() || text.back() != '\n') text += '\n';
    return text;
  }

  // Formats a queued line into out and returns its length, cutting it as
  // log.hpp says.
  static std::size_t QueuedText(std::array<char, kQueuedLineBytes>& out, std::int64_t micros, const char* file,
                                int line, fmt::string_view format, fmt::format_args args) {
    constexpr std::string_view kCut = "…\n";
    const std::size_t prefix = FormatPrefix(out.data(), out.size(), micros, file, line);
    std::size_t size = prefix;
    if (prefix < out.size()) size += fmt::vformat_to_n(out.data() + prefix, out.size() - prefix, format, args).size;
    if (size <= out.size() && size > 0 && out[size - 1] == '\n') return size;
    if (size < out.size()) {
      out[size] = '\n';
      return size + 1;
    }
    // Cut before the last character that fits whole.
    std::size_t keep = out.size() - kCut.size();
    while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
    std::memcpy(out.data() + keep, kCut.data(), kCut.size());
    return keep + kCut.size();
  }

  // Allocates the queue and starts the writer thread, with every signal
  // blocked so that none is delivered to it.
  void start() EXCLUDES(queueMutex_) {
    // Not written here: the pages are touched as the queue first goes round.
    slots_.reset(new Slot[kLogQueueLines]);
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread([this] { writerLoop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::atexit([] { Logger::Get().flushAtExit(); });
    queueStarted_.store(true, std::memory_order_release);
  }

  // The sequence number after the last line queued so far (0 before the
  // queue exists).
  std::uint64_t queuedNow() EXCLUDES(queueMutex_) {
    if (!queueStarted_.load(std::memory_order_acquire)) return 0;
    MutexLock lock(queueMutex_);
    return produced_;
  }

  void writerLoop() EXCLUDES(writeMutex_, queueMutex_) {
    pthread_setname_np(pthread_self(), "log writer");
    for (;;) {
      {
        UniqueLock lock(queueMutex_);
        while (written_ == produced_ && droppedAtTail_ == 0) queued_.wait(lock.Native());
      }
      // What is queued now, then the lock goes, so that a LOG waiting for it
      // is not kept out for as long as lines keep coming.
      MutexLock lock(writeMutex_);
      drain(queuedNow());
    }
  }

  // Writes the queued lines up to sequence number target (or all of them),
  // each after the drop notice due before it; then, when it has written
  // every queued line, the notice of lines dropped since the last one.
  void drain(std::uint64_t target) REQUIRES(writeMutex_) EXCLUDES(queueMutex_) {
    if (!queueStarted_.load(std::memory_order_acquire)) return;
    std::array<iovec, kBatchLines> iov;
    for (;;) {
      std::uint64_t from = 0;
      std::uint64_t to = 0;
      std::uint64_t tailDropped = 0;
      std::int64_t tailMicros = 0;
      {
        MutexLock lock(queueMutex_);
        from = written_;
        to = std::min({produced_, target, from + kBatchLines});
        if (from == to) {
          if (from < produced_ || droppedAtTail_ == 0) return;
          tailDropped = std::exchange(droppedAtTail_, 0);
          tailMicros = droppedAtTailMicros_;
        }
        writing_ = true;
      }
      if (tailDropped > 0) {
        writeNotice(tailDropped, tailMicros);
      } else {
        if (slots_[from % kLogQueueLines].droppedBefore > 0) {
          const Slot& first = slots_[from % kLogQueueLines];
          writeNotice(first.droppedBefore, first.droppedMicros);
        }
        // A batch ends before the next line with a notice before it.
        for (std::uint64_t seq = from + 1; seq < to; ++seq) {
          if (slots_[seq % kLogQueueLines].droppedBefore > 0) {
            to = seq;
            break;
          }
        }
        if (sink_) {
          for (std::uint64_t seq = from; seq < to; ++seq) {
            const Slot& slot = slots_[seq % kLogQueueLines];
            sink_(std::string_view(slot.text.data(), slot.size));
          }
        } else {
          int count = 0;
          for (std::uint64_t seq = from; seq < to; ++seq) {
            Slot& slot = slots_[seq % kLogQueueLines];
            iov[static_cast<std::size_t>(count++)] = iovec{slot.text.data(), slot.size};
          }
          WriteAllV(STDERR_FILENO, iov.data(), count);
        }
      }
      {
        MutexLock lock(queueMutex_);
        written_ = to;
        writing_ = false;
      }
      progress_.notify_all();
    }
  }

  void writeNotice(std::uint64_t dropped, std::int64_t micros) REQUIRES(writeMutex_) {
    std::array<char, kNoticeBytes> text;
    std::size_t size = FormatPrefix(text.data(), text.size(), micros, __FILE__, __LINE__);
    size += fmt::format_to_n(text.data() + std::min(size, text.size()), text.size() - std::min(size, text.size()),
                             "log: {} lines dropped: standard error too slow\n", dropped)
                .size;
    writeOut(std::string_view(text.data(), std::min(size, text.size())));
  }

  void writeOut(std::string_view text) REQUIRES(writeMutex_) {
    if (sink_) {
      sink_(text);
    } else {
      WriteAll(STDERR_FILENO, text);
    }
  }

  // Waits for the writer thread to write what is queued now, as long as it
  // makes progress (log.hpp).
  void flushAtExit() EXCLUDES(queueMutex_) {
    UniqueLock lock(queueMutex_);
    const std::uint64_t target = produced_;
    std::uint64_t seen = written_;
    auto lastProgress = Clock::now();
    while (written_ < target || droppedAtTail_ > 0 || writing_) {
      if (written_ != seen) {
        seen = written_;
        lastProgress = Clock::now();
      } else if (Clock::now() - lastProgress >= kExitStall) {
        return;
      }
      progress_.wait_for(lock.Native(), std::chrono::milliseconds(50));
    }
  }

  // Taken before queueMutex_, never after it; held while writing.
  Mutex writeMutex_ ACQUIRED_BEFORE(queueMutex_);
  std::function<void(std::string_view)> sink_ GUARDED_BY(writeMutex_);

  // Held only to take or give back slots, never while writing.
  Mutex queueMutex_;
  // kLogQueueLines slots; line number n is in slot n % kLogQueueLines. Set
  // once, before queueStarted_.
  std::unique_ptr<Slot[]> slots_;
  std::uint64_t produced_ GUARDED_BY(queueMutex_) = 0;  // lines queued so far
  std::uint64_t written_ GUARDED_BY(queueMutex_) = 0;   // lines written so far
  // Lines dropped since the last one queued, and the time of the first.
  std::uint64_t droppedAtTail_ GUARDED_BY(queueMutex_) = 0;
  std::int64_t droppedAtTailMicros_ GUARDED_BY(queueMutex_) = 0;
  // A drain has taken lines or a notice and not yet written them.
  bool writing_ GUARDED_BY(queueMutex_) = false;
  std::condition_variable queued_;    // a line queued or dropped (the writer thread waits)
  std::condition_variable progress_;  // written_ moved (the exit handler waits)

  std::mutex startMutex_;  // the first LOG_QUEUED's start, once
  std::atomic<bool> queueStarted_{false};
};

}  // namespace

void LogLine(const char* file, int line, std::string_view message) { Logger::Get().Write(file, line, message); }

namespace detail {
void LogQueued(const char* file, int line, fmt::string_view format, fmt::format_args args) {
  Logger::Get().Queue(file, line, format, args);
}
}  // namespace detail

void FlushLog() { Logger::Get().Flush(); }

void Fatal(std::string_view message, int status) { Logger::Get().Fatal(message, status); }

void SetLogSinkForTest(std::function<void(std::string_view line)> sink) { Logger::Get().SetSink(std::move(sink)); }

}  // namespace lumrake::base
