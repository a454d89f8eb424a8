#include "base/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/allocations.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/log_capture.hpp"

namespace lumrake::base {
namespace {

using testsupport::Eventually;
using testsupport::LogCapture;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSinkForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override { SetLogSinkForTest(nullptr); }

  std::vector<std::string> lines_;
};

TEST_F(LogTest, PrefixHasLocalTimeWithMicrosecondsAndTheSourceLine) {
  setenv("TZ", "XST-5:30", 1);
  tzset();
  const std::time_t before = std::time(nullptr);
  const int line = __LINE__ + 1;
  LOG("state transition: {} -> {}", "IDLE", "RUNNING");
  const std::time_t after = std::time(nullptr);
  setenv("TZ", "UTC", 1);
  tzset();

  ASSERT_EQ(lines_.size(), 1u);
  std::smatch m;
  const std::regex prefix(R"((\d{4})/(\d\d)/(\d\d) (\d\d):(\d\d):(\d\d)\.\d{6} (/.*):(\d+): (.*)\n)");
  ASSERT_TRUE(std::regex_match(lines_[0], m, prefix)) << lines_[0];
  EXPECT_EQ(m[7].str(), __FILE__);
  EXPECT_TRUE(m[7].str().ends_with("/base/log_test.cpp")) << m[7];
  EXPECT_EQ(m[8].str(), std::to_string(line));
  EXPECT_EQ(m[9].str(), "state transition: IDLE -> RUNNING");

  // The stamp is the moment of logging in the zone five and a half hours
  // ahead of UTC.
  std::tm stamp{};
  stamp.tm_year = std::stoi(m[1]) - 1900;
  stamp.tm_mon = std::stoi(m[2]) - 1;
  stamp.tm_mday = std::stoi(m[3]);
  stamp.tm_hour = std::stoi(m[4]);
  stamp.tm_min = std::stoi(m[5]);
  stamp.tm_sec = std::stoi(m[6]);
  const std::time_t logged = timegm(&stamp) - (5 * 3600 + 30 * 60);
  EXPECT_GE(logged, before);
  EXPECT_LE(logged, after);
}

TEST_F(LogTest, AddsALineBreakOnlyWhenMissing) {
  LOG("one");
  LOG("two\n");
  LOG("");
  LOG("three\n\n");
  ASSERT_EQ(lines_.size(), 4u);
  const std::regex prefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \S+/base/log_test\.cpp:\d+: )");
  const char* bodies[] = {"one\n", "two\n", "\n", "three\n\n"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(bodies[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines_[i], m, prefix));
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(m.suffix().str(), bodies[i]);
  }
}

// Death tests run in a fresh process: a fork of this one could copy the
// log's locks while its writer thread holds them.
TEST(FatalTest, WritesTheMessageAndExitsWithTheStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatal("could not convert 'x' to number", 2), ::testing::ExitedWithCode(2),
              "^could not convert 'x' to number\n$");
}

TEST(FatalTest, WritesTheQueuedLinesFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LOG_QUEUED("queued {}", 1);
        LOG_QUEUED("queued {}", 2);
        Fatal("camera gone", 3);
      },
      ::testing::ExitedWithCode(3), "log_test.cpp:[0-9]+: queued 1\n[^\n]*: queued 2\ncamera gone\n$");
}

// A sink that keeps every line and, while closed, holds each call at its
// gate: the thread writing (the log's writer thread) stays there, holding
// the log's write lock.
class GateSink {
 public:
  static constexpr int kOpen = -1;

  GateSink() {
    SetLogSinkForTest([this](std::string_view line) { pass(line); });
  }
  ~GateSink() {
    Open();
    SetLogSinkForTest(nullptr);
  }
  GateSink(const GateSink&) = delete;
  GateSink& operator=(const GateSink&) = delete;

  void Close() { setPermits(0); }
  void Open() { setPermits(kOpen); }
  // Lets n more calls through.
  void Allow(int n) {
    std::lock_guard lock(mutex_);
    permits_ += n;
    changed_.notify_all();
  }
  // Waits until the call-th call is held at the gate.
  [[nodiscard]] bool HeldAt(int call) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_ == call && held_; });
  }
  int Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Whole lines, or their messages (without prefix and line break).
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const std::string& line : Lines()) messages.emplace_back(LogCapture::MessageOf(line));
    return messages;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  void setPermits(int n) {
    std::lock_guard lock(mutex_);
    permits_ = n;
    changed_.notify_all();
  }
  void pass(std::string_view line) {
    std::unique_lock lock(mutex_);
    ++calls_;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return permits_ != 0; });
    held_ = false;
    if (permits_ > 0) --permits_;
    lines_.emplace_back(line);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int permits_ = kOpen;
  int calls_ = 0;
  bool held_ = false;
  std::vector<std::string> lines_;
};

// Compares two long lists of messages, naming the first difference.
void ExpectMessages(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  const std::size_t n = std::min(got.size(), want.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (got[i] != want[i]) {
      ADD_FAILURE() << "message " << i << " is \"" << got[i] << "\", expected \"" << want[i] << "\"";
      return;
    }
  }
  EXPECT_EQ(got.size(), want.size()) << "first missing or extra: \""
                                     << (got.size() > n    ? got[n]
                                         : want.size() > n ? want[n]
                                                           : "")
                                     << "\"";
}

TEST(QueuedLogTest, KeepsTheOrderOfEachThreadWithPlainLines) {
  GateSink sink;
  // One thread: every fourth line plain; fewer queued lines than the queue
  // holds, so none is dropped however slow the writer thread.
  constexpr int kLines = 3000;
  std::vector<std::string> want;
  for (int i = 0; i < kLines; ++i) {
    if (i % 4 == 0) {
      LOG("line {}", i);
    } else {
      LOG_QUEUED("line {}", i);
    }
    want.push_back(fmt::format("line {}", i));
  }
  FlushLog();
  ExpectMessages(sink.Messages(), want);

  // Two threads at once: each one's lines in its order.
  sink.Clear();
  const auto logger = [](char name) {
    for (int i = 0; i < kLines / 2; ++i) {
      if (i % 3 == 0) {
        LOG("{} {}", name, i);
      } else {
        LOG_QUEUED("{} {}", name, i);
      }
    }
  };
  std::thread a(logger, 'a');
  std::thread b(logger, 'b');
  a.join();
  b.join();
  FlushLog();
  for (char name : {'a', 'b'}) {
    SCOPED_TRACE(name);
    std::vector<std::string> mine;
    for (const std::string& m : sink.Messages()) {
      if (m.starts_with(name)) mine.push_back(m);
    }
    want.clear();
    for (int i = 0; i < kLines / 2; ++i) want.push_back(fmt::format("{} {}", name, i));
    ExpectMessages(mine, want);
  }
}

TEST(QueuedLogTest, FlushLogWritesEverythingQueued) {
  auto first = std::make_unique<GateSink>();
  // The writer is held after each line while another thread flushes: the
  // flush returns when the last line is written, not before.
  first->Close();
  LOG_QUEUED("frame {}", 0);
  ASSERT_TRUE(first->HeldAt(1));
  constexpr int kLines = 50;
  std::vector<std::string> want = {"frame 0"};
  for (int i = 1; i < kLines; ++i) {
    LOG_QUEUED("frame {}", i);
    want.push_back(fmt::format("frame {}", i));
  }
  std::atomic<bool> flushing{false};
  std::vector<std::string> seen;
  std::thread flusher([&] {
    flushing = true;
    FlushLog();
    seen = first->Messages();
  });
  EXPECT_TRUE(Eventually([&] { return flushing.load(); }));
  for (int call = 2; call <= kLines; ++call) {
    first->Allow(1);
    if (!first->HeldAt(call)) {
      ADD_FAILURE() << "the writer never reached line " << call;
      break;
    }
  }
  first->Open();
  flusher.join();
  ExpectMessages(seen, want);

  // Lines queued while a sink was set go to that sink.
  LOG_QUEUED("for the first sink");
  GateSink second;
  EXPECT_EQ(first->Messages().back(), "for the first sink");
  EXPECT_TRUE(second.Lines().empty());
}

// The writer thread is held in the sink while the queue fills: every
// LOG_QUEUED returns all the same, the lines beyond the queue are dropped,
// and the log says how many where they are missing, once for each run of
// dropped lines.
TEST(QueuedLogTest, AFullQueueDropsLinesAndSaysHowManyWhereTheyAreMissing) {
  GateSink sink;
  sink.Close();
  LOG_QUEUED("first");
  ASSERT_TRUE(sink.HeldAt(1));

  // "first" keeps its slot while it is being written.
  std::atomic<bool> returned{false};
  std::thread producer([&] {
    for (std::size_t i = 0; i + 1 < kLogQueueLines; ++i) LOG_QUEUED("queued {}", i);
    for (int i = 0; i < 3; ++i) LOG_QUEUED("dropped {}", i);
    returned = true;
  });
  const bool didReturn = Eventually([&] { return returned.load(); });
  EXPECT_EQ(sink.Calls(), 1) << "the writer went on";
  if (!didReturn) sink.Open();
  producer.join();
  ASSERT_TRUE(didReturn) << "LOG_QUEUED waited for the writer";

  // One line through: the writer is held on the next, one slot is free.
  sink.Allow(1);
  ASSERT_TRUE(sink.HeldAt(2));
  LOG_QUEUED("after the first drop");
  LOG_QUEUED("dropped 3");
  LOG_QUEUED("dropped 4");
  sink.Open();
  FlushLog();

  std::vector<std::string> want = {"first"};
  for (std::size_t i = 0; i + 1 < kLogQueueLines; ++i) want.push_back(fmt::format("queued {}", i));
  want.push_back("log: 3 lines dropped: standard error too slow");
  want.push_back("after the first drop");
  want.push_back("log: 2 lines dropped: standard error too slow");
  ExpectMessages(sink.Messages(), want);

  // The notice has the usual prefix.
  const std::regex prefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \S*base/log\.cpp:\d+: log: 3 lines dropped: .*\n)");
  const std::vector<std::string> lines = sink.Lines();
  ASSERT_EQ(lines.size(), want.size());
  EXPECT_TRUE(std::regex_match(lines[kLogQueueLines], prefix)) << lines[kLogQueueLines];
}

constexpr int kQueueOneLine = __LINE__ + 1;
void QueueOne(std::string_view message) { LOG_QUEUED("{}", message); }

TEST(QueuedLogTest, HasThePrefixOfLogAndCutsLongLines) {
  GateSink sink;
  QueueOne("x");
  FlushLog();
  ASSERT_EQ(sink.Lines().size(), 1u);
  const std::string first = sink.Lines()[0];
  std::smatch m;
  const std::regex prefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} (.*):(\d+): x\n)");
  ASSERT_TRUE(std::regex_match(first, m, prefix)) << first;
  EXPECT_EQ(m[1].str(), __FILE__);
  EXPECT_EQ(m[2].str(), std::to_string(kQueueOneLine));

  const std::size_t prefixBytes = first.size() - 2;
  ASSERT_LT(prefixBytes + 8, kQueuedLineBytes);
  // The most a message can have, with the line break after it.
  const std::size_t room = kQueuedLineBytes - prefixBytes - 1;
  const auto a = [](std::size_t n) { return std::string(n, 'a'); };
  struct Case {
    const char* name;
    std::string message;
    std::string written;  // after the prefix
  };
  const Case cases[] = {
      {"fits exactly", a(room), a(room) + "\n"},
      {"fits exactly with its own line break", a(room) + "\n", a(room) + "\n"},
      {"one byte too long", a(room + 1), a(room - 3) + "…\n"},
      {"the cut would split a character", a(room - 4) + "é" + a(10), a(room - 4) + "…\n"},
      {"far too long", a(5000), a(room - 3) + "…\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink.Clear();
    QueueOne(c.message);
    FlushLog();
    const std::vector<std::string> lines = sink.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LE(lines[0].size(), kQueuedLineBytes);
    // The same source and line after the time.
    constexpr std::size_t kTime = 26;
    EXPECT_EQ(lines[0].substr(kTime, prefixBytes - kTime), first.substr(kTime, prefixBytes - kTime));
    EXPECT_EQ(lines[0].substr(prefixBytes), c.written);
  }
}

TEST(QueuedLogTest, AllocatesNothingPerLine) {
  // Counts lines and the lines dropped, without allocating.
  struct Counts {
    std::atomic<long> lines{0};
    std::atomic<long> dropped{0};
  } counts;
  SetLogSinkForTest([&counts](std::string_view line) {
    constexpr std::string_view kNotice = ": log: ";
    const auto at = line.find(kNotice);
    if (at == std::string_view::npos) {
      counts.lines.fetch_add(1);
      return;
    }
    long n = 0;
    std::from_chars(line.data() + at + kNotice.size(), line.data() + line.size(), n);
    counts.dropped.fetch_add(n);
  });
  LOG_QUEUED("warming up {}", 1);
  FlushLog();
  counts.lines = 0;

  const std::string longText(3 * kQueuedLineBytes, 'x');
  constexpr long kCalls = 20000;                               // several times the queue
  std::optional<testsupport::ProcessAllocations> allocations;  // on any thread
  allocations.emplace();
  for (long i = 0; i < kCalls; ++i) {
    LOG_QUEUED("{:>5}. frame {} | {:.2f}% {}", i, "of the series", static_cast<double>(i) / 3.0,
               i % 100 == 0 ? std::string_view(longText) : std::string_view("short"));
  }
  FlushLog();
  const long allocated = allocations->Count();
  allocations.reset();
  SetLogSinkForTest(nullptr);

  EXPECT_EQ(allocated, 0);
  EXPECT_EQ(counts.lines.load() + counts.dropped.load(), kCalls);
}

TEST(QueuedLogExitTest, WritesTheQueuedLinesAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 100; ++i) LOG_QUEUED("line {}", i);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ": line 98\n[^\n]*: line 99\n$");
}

// A writer that makes no progress does not keep the process from ending.
TEST(QueuedLogExitTest, GivesUpOnAStuckWriter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetLogSinkForTest([](std::string_view) {
          for (;;) ::pause();  // the writer thread takes no signal
        });
        LOG_QUEUED("never written");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lumrake::base
