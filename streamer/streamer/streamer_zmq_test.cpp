#include "streamer/streamer/streamer_zmq.hpp"

#include <zmq.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "streamer/streamer/test_util.hpp"

namespace lumrake::streamer {
namespace {

using namespace std::chrono_literals;
using testutil::Eventually;
using testutil::FakeMessage;
using testutil::Receiver;
using Frames = std::vector<std::string>;

std::vector<std::string> bindLines(const testutil::LogCapture& log) {
  std::vector<std::string> lines;
  for (const std::string& m : log.Messages()) {
    if (m.starts_with("streamer ")) lines.push_back(m);
  }
  return lines;
}

class StreamerZmqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto ports = testutil::FreePorts(2);
    dataPort = ports[0];
    metaPort = ports[1];
  }
  void TearDown() override {
    receivers.clear();
    zmq_ctx_term(context);
  }

  // A bound endpoint. It lives on with its monitor task after the test.
  std::shared_ptr<StreamerZmq> bound() {
    auto endpoint = NewStreamerZmq(dataPort, metaPort);
    base::Error err = endpoint->Bind();
    EXPECT_FALSE(err) << err.message();
    return endpoint;
  }

  Receiver& connect(int type) {
    receivers.push_back(std::make_unique<Receiver>(context, type, type == ZMQ_SUB ? metaPort : dataPort));
    return *receivers.back();
  }

  static bool readyIs(StreamerZmq& endpoint, const std::string& want) {
    return Eventually([&] { return endpoint.IsReady().message() == want; });
  }

  // Sends probes until the subscriber receives one: a PUB socket drops
  // whatever it publishes before the subscription has reached it.
  static void awaitSubscription(StreamerZmq& endpoint, Receiver& pull, Receiver& sub) {
    for (int i = 0; i < 100; ++i) {
      ASSERT_FALSE(endpoint.Send(FakeMessage("probe")));
      ASSERT_TRUE(pull.Receive().has_value());
      if (sub.Receive(50ms)) return;
    }
    FAIL() << "subscription never arrived";
  }

  // The next subscriber message that is not a late probe.
  static std::optional<Frames> nextPublished(Receiver& sub) {
    for (;;) {
      auto got = sub.Receive();
      if (!got || got->empty() || (*got)[0] != "probe") return got;
    }
  }

  void* context = zmq_ctx_new();
  int dataPort = 0;
  int metaPort = 0;
  std::vector<std::unique_ptr<Receiver>> receivers;
};

TEST_F(StreamerZmqTest, BindLogsAndCountsReceivers) {
  testutil::LogCapture log;
  auto endpoint = bound();
  EXPECT_EQ(bindLines(log), (std::vector<std::string>{
                                fmt::format("streamer data socket bound to tcp://*:{}", dataPort),
                                fmt::format("streamer meta socket bound to tcp://*:{}", metaPort),
                                "streamer monitor connected to inproc://monitor-push",
                            }));
  EXPECT_EQ(endpoint->IsReady().message(), "0 receiver connected, must be 1 and only 1");

  connect(ZMQ_PULL);
  EXPECT_TRUE(readyIs(*endpoint, ""));
  EXPECT_GE(log.Count("receiver connected"), 1);

  connect(ZMQ_PULL);
  EXPECT_TRUE(readyIs(*endpoint, "2 receiver connected, must be 1 and only 1"));

  receivers.pop_back();
  EXPECT_TRUE(readyIs(*endpoint, ""));
  EXPECT_GE(log.Count("receiver disconneced"), 1);
}

TEST_F(StreamerZmqTest, BindFailures) {
  testutil::Listener taken;
  const std::string dataBound = fmt::format("streamer data socket bound to tcp://*:{}", dataPort);
  struct Case {
    const char* label;
    std::int64_t port;
    std::int64_t metaPort;
    std::string want;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"data port taken", taken.port(), metaPort, "could not bind to data socket for publishing: Address already in use", {}},
      {"meta port same as data port", dataPort, dataPort,
       "could not connect to meta socket for publishing: Address already in use", {dataBound}},
      {"data port above range", 70000, metaPort, "could not bind to data socket for publishing: invalid port 70000", {}},
      {"data port negative", -1, metaPort, "could not bind to data socket for publishing: invalid port -1", {}},
      {"meta port above range", dataPort, 65536, "could not connect to meta socket for publishing: invalid port 65536",
       {dataBound}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testutil::LogCapture log;
    // Destroyed at the end of the row, which releases the ports it bound.
    auto endpoint = NewStreamerZmq(c.port, c.metaPort);
    EXPECT_EQ(endpoint->Bind().message(), c.want);
    EXPECT_EQ(bindLines(log), c.logged);
  }
}

TEST_F(StreamerZmqTest, SendRefusedUnlessExactlyOneReceiver) {
  auto endpoint = bound();
  EXPECT_EQ(endpoint->TimeSinceLastSend(), std::chrono::nanoseconds::max());
  EXPECT_EQ(endpoint->Send(FakeMessage("refused with none")).message(),
            "zmq socket cannot deliver message: 0 receiver connected, must be 1 and only 1");
  EXPECT_EQ(endpoint->TimeSinceLastSend(), std::chrono::nanoseconds::max());

  Receiver& pull = connect(ZMQ_PULL);
  Receiver& sub = connect(ZMQ_SUB);
  ASSERT_TRUE(readyIs(*endpoint, ""));
  awaitSubscription(*endpoint, pull, sub);

  connect(ZMQ_PULL);
  ASSERT_TRUE(readyIs(*endpoint, "2 receiver connected, must be 1 and only 1"));
  const auto idleBefore = endpoint->TimeSinceLastSend();
  EXPECT_EQ(endpoint->Send(FakeMessage("refused with two")).message(),
            "zmq socket cannot deliver message: 2 receiver connected, must be 1 and only 1");
  EXPECT_GE(endpoint->TimeSinceLastSend(), idleBefore);

  receivers.pop_back();
  ASSERT_TRUE(readyIs(*endpoint, ""));
  ASSERT_FALSE(endpoint->Send(FakeMessage("delivered")));
  // Neither refused message went anywhere: the next thing on both ports is
  // the one that was delivered.
  EXPECT_EQ(pull.Receive(), (Frames{"delivered", ""}));
  EXPECT_EQ(nextPublished(sub), (Frames{"delivered", ""}));
}

TEST_F(StreamerZmqTest, SendDeliversDataAndPublishesHeader) {
  auto endpoint = bound();
  Receiver& pull = connect(ZMQ_PULL);
  Receiver& sub = connect(ZMQ_SUB);
  ASSERT_TRUE(readyIs(*endpoint, ""));
  awaitSubscription(*endpoint, pull, sub);

  auto pixels = std::make_shared<Bytes>(1 << 20);
  for (std::size_t i = 0; i < pixels->size(); ++i) (*pixels)[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const std::string pixelText(pixels->begin(), pixels->end());
  const FakeMessage frame(R"({"frame_number":1})", pixels);
  const FakeMessage endOfSeries(R"({"frame_number":0})");
  const long held = pixels.use_count();

  for (int round = 0; round < 2; ++round) {
    ASSERT_FALSE(endpoint->Send(frame));
    EXPECT_LT(endpoint->TimeSinceLastSend(), 1s);
    ASSERT_FALSE(endpoint->Send(endOfSeries));
  }
  const base::Error broken = base::Error::New("could not build Orvane message: broken");
  EXPECT_TRUE(endpoint->Send(FakeMessage(broken)).SameAs(broken));
  ASSERT_FALSE(endpoint->Send(FakeMessage("last")));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    EXPECT_EQ(pull.Receive(), (Frames{R"({"frame_number":1})", pixelText}));
    EXPECT_EQ(pull.Receive(), (Frames{R"({"frame_number":0})", ""}));
    EXPECT_EQ(nextPublished(sub), (Frames{R"({"frame_number":1})", ""}));
    EXPECT_EQ(nextPublished(sub), (Frames{R"({"frame_number":0})", ""}));
  }
  EXPECT_EQ(pull.Receive(), (Frames{"last", ""}));
  EXPECT_EQ(nextPublished(sub), (Frames{"last", ""}));

  // ZeroMQ lets go of the pixels once they are sent.
  EXPECT_TRUE(Eventually([&] { return pixels.use_count() == held; })) << pixels.use_count();
}

}  // namespace
}  // namespace lumrake::streamer
