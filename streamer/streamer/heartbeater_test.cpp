/*
 * Tests the heartbeat task on real threads and its real 250 ms tick. In most tests FakePipe stands
 * in for the endpoint: it returns preset answers and records the sends, while Running starts the
 * task and stops it within a deadline. Tests poll with Eventually rather than sleep for a fixed
 * time, so a slow machine delays them instead of breaking them. The last test uses a real endpoint
 * and a ZeroMQ receiver.
 */
#include "streamer/streamer/heartbeater.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "streamer/streamer/streamer_zmq.hpp"
#include "streamer/streamer/test_util.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/free_ports.hpp"
#include "testsupport/log_capture.hpp"

namespace lumrake::streamer {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// An endpoint whose answers the test sets and whose sends it records.
class FakePipe final : public TimedSender {
 public:
  // The tests set these three answers before the task's thread starts and then leave them alone,
  // because they write them without the lock. A default Error means success.
  std::chrono::nanoseconds idle = std::chrono::nanoseconds::max();
  base::Error ready;
  base::Error sendResult;

  base::Error IsReady() override { return ready; }
  using TimedSender::Send;
  base::Error Send(const Message& message, const Abandon& /*abandon*/) override {
    auto parts = message.MultiPart();
    std::lock_guard guard(mutex_);
    // Recorded even when sendResult is an error, so headers() counts attempts and not deliveries.
    headers_.push_back(parts ? parts->header : "no parts");
    times_.push_back(std::chrono::steady_clock::now());
    return sendResult;
  }
  std::chrono::nanoseconds TimeSinceLastSend() override {
    std::lock_guard guard(mutex_);
    // Start asks for the idle time first at each tick that is not stopped, so this counts ticks
    // whether or not they lead to a send.
    ++idleCalls_;
    return idle;
  }

  std::vector<std::string> headers() const {
    std::lock_guard guard(mutex_);
    return headers_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard guard(mutex_);
    return times_;
  }
  int ticks() const {
    std::lock_guard guard(mutex_);
    return idleCalls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> headers_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  int idleCalls_ = 0;
};

// Runs a heartbeat task on its own thread, as Bind does.
class Running {
 public:
  Running(std::shared_ptr<Heartbeater> beater, std::shared_ptr<FakePipe> pipe)
      : beater_(std::move(beater)),
        started_(std::make_shared<base::OneShot>()),
        ended_(std::make_shared<base::OneShot>()) {
    // The thread holds its own shared pointers to everything it uses. If Stop has to detach it,
    // those objects stay alive after Running is gone.
    thread_ = std::thread([beater = beater_, pipe, started = started_, ended = ended_] {
      beater->Start(*pipe, started.get());
      ended->Fire();
    });
  }
  ~Running() {
    // Destroying a joinable std::thread ends the process, so a test that returns early on a failed
    // ASSERT still stops its task here.
    if (thread_.joinable()) Stop();
  }

  bool Started() { return started_->WaitFor(2s); }
  // Stops the task; false when it did not end within a generous deadline
  // (the thread is then left behind so that the test can fail, not hang).
  bool Stop() {
    beater_->Stop();
    // std::thread::join has no timeout, so the wait is on ended_, which the thread fires as its
    // last step. Two seconds span eight ticks, and a stopped task needs one.
    if (ended_->WaitFor(2s)) {
      thread_.join();
      return true;
    }
    thread_.detach();
    return false;
  }

 private:
  std::shared_ptr<Heartbeater> beater_;
  std::shared_ptr<base::OneShot> started_;
  std::shared_ptr<base::OneShot> ended_;
  std::thread thread_;
};

std::shared_ptr<Heartbeater> beaterWith(std::chrono::nanoseconds interval) {
  return std::make_shared<Heartbeater>(HeartbeaterOptions{.interval = interval});
}

TEST(Heartbeater, IntervalZeroSendsAtEveryTickUntilStopped) {
  auto pipe = std::make_shared<FakePipe>();
  // With idle time and interval both 0, the test 0 >= 0 holds at each tick, so the sends follow
  // the ticker alone.
  pipe->idle = 0ns;
  Running run(beaterWith(0ns), pipe);
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(Eventually([&] { return pipe->headers().size() >= 3; }));
  ASSERT_TRUE(run.Stop());

  for (const std::string& header : pipe->headers())
    EXPECT_NE(header.find(R"("type":"heartbeat")"), std::string::npos) << header;
  // On the 250 ms ticker, never faster; the bound is loose because a late
  // tick may be followed by a punctual one.
  const auto times = pipe->times();
  // At 250 ms per tick, the 100 ms bound lets one send be up to 150 ms late and the next on time.
  for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 100ms) << "send " << i;
}

TEST(Heartbeater, SendsOnlyWhenIdleLongEnoughAndReady) {
  struct Case {
    const char* label;
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds idle;
    base::Error ready;
    bool sends;
  };
  // The first two rows pin the comparison as "at least": 9 s against 10 s stays silent, 10 s
  // against 10 s sends. In the last row the idle time is long enough, so the readiness error alone
  // holds the send back.
  const std::vector<Case> cases = {
      {"idle shorter than interval", 10s, 9s, {}, false},
      {"idle exactly the interval", 10s, 10s, {}, true},
      {"nothing sent yet", 10s, std::chrono::nanoseconds::max(), {}, true},
      {"no receiver", 0ns, std::chrono::nanoseconds::max(),
       base::Error::New("0 receiver connected, must be 1 and only 1"), false},
  };
  // The rows run side by side: each needs a few ticks.
  std::vector<std::shared_ptr<FakePipe>> pipes;
  // Held by pointer because Running can be neither copied nor moved.
  std::vector<std::unique_ptr<Running>> runs;
  for (const Case& c : cases) {
    auto pipe = std::make_shared<FakePipe>();
    pipe->idle = c.idle;
    pipe->ready = c.ready;
    pipes.push_back(pipe);
    runs.push_back(std::make_unique<Running>(beaterWith(c.interval), pipe));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    FakePipe& pipe = *pipes[i];
    if (cases[i].sends) {
      EXPECT_TRUE(Eventually([&] { return !pipe.headers().empty(); }));
    } else {
      // The second count comes after the first tick has finished, so a wrong send at that first
      // tick would already be recorded when the headers are checked.
      ASSERT_TRUE(Eventually([&] { return pipe.ticks() >= 2; }));
      EXPECT_TRUE(pipe.headers().empty());
    }
  }
  for (auto& run : runs) EXPECT_TRUE(run->Stop());
}

TEST(Heartbeater, FailedSendIsLoggedAndRetriedNextTick) {
  testsupport::LogCapture log;
  auto pipe = std::make_shared<FakePipe>();
  // IsReady still succeeds here, which plays a receiver that leaves between the readiness test and
  // the send. Two log lines show that the task went on after the first failure.
  pipe->sendResult =
      base::Wrapf(base::Error::New("0 receiver connected, must be 1 and only 1"), "zmq socket cannot deliver message");
  Running run(beaterWith(0ns), pipe);
  const std::string want =
      "error: could not send heartbeat: zmq socket cannot deliver message: 0 receiver connected, must be 1 and only 1";
  EXPECT_TRUE(Eventually([&] { return log.Count(want) >= 2; })) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  EXPECT_TRUE(run.Stop());
}

TEST(Heartbeater, StopBeforeStartEndsAtFirstTick) {
  auto pipe = std::make_shared<FakePipe>();
  auto beater = beaterWith(0ns);
  // The stop is remembered: Start sees it after its first sleep and returns before it asks the
  // pipe anything, even though interval 0 would send at once.
  beater->Stop();
  Running run(beater, pipe);
  EXPECT_TRUE(run.Stop());
  EXPECT_TRUE(pipe->headers().empty());
}

TEST(Heartbeater, ReceiverOfRealEndpointGetsHeartbeat) {
  // The inner block destroys the endpoint and the receiver before zmq_ctx_term, which waits until
  // the context's sockets are closed.
  void* context = zmq_ctx_new();
  {
    const auto ports = testsupport::FreePorts(2);
    // With an hour's interval, a heartbeat within 3 s shows that a stream that has sent nothing
    // counts as idle long enough. The 600 ms of silence checked later covers two more ticks.
    auto beater = beaterWith(1h);
    auto endpoint = std::make_shared<StreamerZmq>(ports[0], ports[1], EndpointOptions{.heartbeater = beater});
    ASSERT_FALSE(endpoint->Bind());

    testutil::Receiver pull(context, ZMQ_PULL, ports[0]);
    auto got = pull.Receive(3s);
    ASSERT_TRUE(got.has_value()) << "no heartbeat";
    ASSERT_EQ(got->size(), 2u);
    EXPECT_TRUE(std::regex_match((*got)[0], std::regex(R"(^\{"time":\d+,"type":"heartbeat","version":1\}$)")))
        << (*got)[0];
    EXPECT_EQ((*got)[1], "");
    // That heartbeat restarted the idle time: the next one is an hour away.
    EXPECT_FALSE(pull.Receive(600ms).has_value());
    beater->Stop();
    // Closed now: its watcher would log the receiver's departure into a later test's log.
    EXPECT_FALSE(endpoint->Close(0ms));
  }
  zmq_ctx_term(context);
}

}  // namespace
}  // namespace lumrake::streamer
