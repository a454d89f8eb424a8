// The test-support library checks itself: a helper that passes what it
// should catch would hide faults everywhere it is used.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/free_ports.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/pixels.hpp"
#include "testsupport/status.hpp"
#include "testsupport/zone_scope.hpp"

namespace lumrake::testsupport {
namespace {

using namespace std::chrono_literals;

// Worked out by hand from the formula (h for i = 1 is 1182426844, 12 mod 16).
TEST(PixelsTest, HandComputedValues) {
  struct Case {
    std::uint32_t x, y, n;
    std::uint32_t want;
  };
  const Case cases[] = {
      {4080, 0, 1, 200},    // i = 0: h = 0
      {4081, 0, 1, 260},    // i = 1: 200 + 48 + 12
      {0, 0, 1, 826},       // i = 13
      {5, 3, 2, 2698},      // i = 52
      {63, 31, 100, 2315},  // i = 1580
      {4092, 0, 0, 3080},   // i = 4092, the last of the period
      {4093, 0, 0, 200},    // wraps to i = 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << "," << c.n);
    EXPECT_EQ(PixelValue(c.x, c.y, c.n), c.want);
  }
  // 200 + 63 * 48 = 3224, so the hash adds 0 here; for 64 the middle term drops to 0 and the hash
  // adds 12.
  EXPECT_EQ(PixelBase(63), 3224u);
  EXPECT_EQ(PixelBase(64), 212u);  // i mod 64 starts over
}

TEST(PixelsTest, FramesAreLittleEndianRowAfterRow) {
  const auto frame = ExpectedFrame(3, 2, 2, 2);
  // Fatal on a wrong size, because the checks below index into the vector. 3 * 2 pixels of 2 bytes
  // make 12, and row 1 starts at pixel 3, which is byte 6.
  ASSERT_EQ(frame.size(), 12u);
  // Row 1, column 0 of frame 2 is i = 7 + 26 = 33.
  const std::uint32_t v = PixelValue(0, 1, 2);
  EXPECT_EQ(frame[6], v & 0xff);
  EXPECT_EQ(frame[7], v >> 8);

  // With 4 bytes per pixel the same pixel starts at byte 12, and its two upper bytes are zero
  // because the values stay below 65536.
  const auto wide = ExpectedFrame(3, 2, 2, 4);
  ASSERT_EQ(wide.size(), 24u);
  EXPECT_EQ(wide[12], v & 0xff);
  EXPECT_EQ(wide[13], v >> 8);
  EXPECT_EQ(wide[14], 0);
  EXPECT_EQ(wide[15], 0);
}

TEST(PixelsTest, MatchFrameFindsSkippedNumbers) {
  const auto frame7 = ExpectedFrame(8, 4, 7, 2);
  // The default window of 50 covers frames 1 to 50, so 7 is found. The next two calls search 8 to
  // 57 and 1 to 6, which just miss it.
  EXPECT_EQ(MatchFrame(frame7, 8, 4, 1, 2), 7u);
  EXPECT_EQ(MatchFrame(frame7, 8, 4, 8, 2), 0u);                // already past it
  EXPECT_EQ(MatchFrame(frame7, 8, 4, 1, 2, /*window=*/6), 0u);  // beyond the window
  auto damaged = frame7;
  // A single flipped bit in the last byte shows that the comparison reaches the end of the frame.
  damaged.back() ^= 1;
  EXPECT_EQ(MatchFrame(damaged, 8, 4, 1, 2), 0u);
}

TEST(LogCaptureTest, KeepsOnlyTheMessage) {
  struct Case {
    std::string line;
    std::string want;
  };
  // The cases pin down where the prefix ends: at the first colon after the time that is followed
  // by digits and ": ". Later colons belong to the message, the colon in "/odd:dir" has no digits
  // after it, and only one final line break is removed.
  const Case cases[] = {
      {"2024/01/02 03:04:05.000006 /src/a.cpp:12: hello\n", "hello"},
      {"2024/01/02 03:04:05.000006 /src/a.cpp:12: a: b: c\n", "a: b: c"},
      {"2024/01/02 03:04:05.000006 /src/a.cpp:12: two\nlines\n", "two\nlines"},
      {"2024/01/02 03:04:05.000006 /odd:dir/a.cpp:7: x\n", "x"},
      {"2024/01/02 03:04:05.000006 /src/a.cpp:12: \n", ""},
      {"no prefix at all\n", "no prefix at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(LogCapture::MessageOf(c.line), c.want);
  }
}

TEST(LogCaptureTest, CapturesFromEveryThreadWhileAlive) {
  {
    // Scoped so that this capture ends before the next begins: its destructor resets the
    // process-wide sink, which would also cut off a second capture living at the same time.
    LogCapture log;
    LOG("first {}", 1);
    // Joined at once, so that the order of the three lines is fixed.
    std::thread([] { LOG("from a thread"); }).join();
    LOG("first {}", 1);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"first 1", "from a thread", "first 1"}));
    EXPECT_EQ(log.Count("first 1"), 2);
    EXPECT_EQ(log.IndexOf("from a thread"), 1);
    // Messages are compared whole, so the beginning of one does not match.
    EXPECT_EQ(log.IndexOf("first"), -1);
    EXPECT_TRUE(log.Contains("first 1"));
    EXPECT_EQ(log.Text(), "first 1\nfrom a thread\nfirst 1\n");
    log.Clear();
    EXPECT_TRUE(log.Lines().empty());
  }
  // A second capture starts empty and sees only its own lines.
  LogCapture again;
  LOG("later");
  EXPECT_EQ(again.Lines(), std::vector<std::string>{"later"});
}

// These two give the assertions a Result with a value and one with an error, to exercise the
// ErrorOf overload that plain Error values do not reach.
base::Result<int> Value(int v) { return v; }
base::Result<int> Failing(const std::string& text) { return base::Fail(base::Error::New(text)); }

TEST(StatusTest, PassesWhatHoldsAndReportsWhatDoesNot) {
  EXPECT_OK(base::Error());
  EXPECT_OK(Value(3));
  EXPECT_ERROR(base::Error::New("bad"), "bad");
  EXPECT_ERROR(Failing("bad: worse"), "bad: worse");

  // The GoogleTest SPI macros intercept the inner failure and pass only if exactly one occurs and
  // its text contains the given part, so a failing assertion can be tested without failing this
  // test.
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(base::Error::New("it broke")), "it broke");
  EXPECT_NONFATAL_FAILURE(EXPECT_OK(Failing("no value")), "no value");
  EXPECT_NONFATAL_FAILURE(EXPECT_ERROR(base::Error(), "bad"), "gave no error");
  EXPECT_NONFATAL_FAILURE(EXPECT_ERROR(Value(1), "bad"), "gave no error");
  // Exact, not a prefix or a part.
  EXPECT_NONFATAL_FAILURE(EXPECT_ERROR(base::Error::New("bad input"), "bad"), "bad input");
  EXPECT_NONFATAL_FAILURE(EXPECT_ERROR(base::Error::New("bad"), "bad input"), "bad input");
  // The fatal variant runs its statement inside a static function of a local class, so the
  // statement cannot use local variables of the test.
  EXPECT_FATAL_FAILURE(ASSERT_OK(base::Error::New("fatal one")), "fatal one");
  EXPECT_FATAL_FAILURE(ASSERT_ERROR(base::Error::New("x"), "y"), "want");
}

TEST(EventuallyTest, WaitsForTheConditionOrGivesUp) {
  // Atomic because the setter thread writes it while this thread polls.
  std::atomic<bool> flag = false;
  std::thread setter([&] { flag = true; });
  EXPECT_TRUE(Eventually([&] { return flag.load(); }));
  setter.join();
  int polls = 0;
  // The counter only grows from 0, so the condition never holds and the call has to run into its
  // deadline. More than one poll shows that it tried again after the first failure.
  EXPECT_FALSE(Eventually([&] { return ++polls < 0; }, 20ms));
  EXPECT_GT(polls, 1);
}

TEST(FreePortsTest, DistinctBindableAndBelowTheEphemeralRange) {
  const std::vector<int> ports = FreePorts(3);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_NE(ports[1], ports[2]);
  EXPECT_NE(ports[0], ports[2]);
  // Stays at 32768 when the file cannot be opened, the same fallback FreePorts uses.
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  for (int p : ports) {
    EXPECT_GT(p, 1024);
    EXPECT_LT(p, low) << "an outgoing connection could take a port of the ephemeral range";
    // Binding by number works only because FreePorts let go of its sockets on return; this holder
    // frees the port again at the end of the iteration.
    PortHolder holder(p);
    EXPECT_EQ(holder.port(), p) << "port " << p << " is not free";
  }
}

TEST(PortHolderTest, HoldsItsPortUntilDestroyed) {
  int port = 0;
  {
    PortHolder held;
    port = held.port();
    ASSERT_GT(port, 0);
    // The temporary fails to bind while held is alive, and so reports port 0.
    EXPECT_EQ(PortHolder(port).port(), 0) << "a held port cannot be bound again";
  }
  // Can be bound again at once: the closed socket never accepted a connection, so nothing lingers
  // on the port.
  EXPECT_EQ(PortHolder(port).port(), port);
}

TEST(ZoneScopeTest, RestoresTheZoneOrItsAbsence) {
  const char* before = std::getenv("TZ");
  // Copied, because the text getenv points to may change or vanish with the setenv and unsetenv
  // calls below.
  const std::string saved = before ? before : "";
  unsetenv("TZ");
  {
    ZoneScope zone("XST-5:30");
    EXPECT_STREQ(std::getenv("TZ"), "XST-5:30");
    // POSIX zone strings count hours west of UTC as positive, so "XST-5:30" lies 5:30 east, and
    // timezone, in seconds west, is -19800. This also shows that the scope called tzset, not just
    // setenv.
    EXPECT_EQ(timezone, -(5 * 3600 + 30 * 60));
  }
  EXPECT_EQ(std::getenv("TZ"), nullptr);
  // The other case: a zone that was set before the scope must come back with its value.
  setenv("TZ", "UTC", 1);
  { ZoneScope zone("XST-1"); }
  EXPECT_STREQ(std::getenv("TZ"), "UTC");
  // Only tests whether TZ was set at the start; the value itself comes from the copy.
  if (before) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library read the restored TZ again, so that later tests see the original zone.
  tzset();
}

}  // namespace
}  // namespace lumrake::testsupport
