#include "streamer/streamer/streamer_zmq.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "streamer/streamer/test_util.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/free_ports.hpp"
#include "testsupport/log_capture.hpp"

namespace lumrake::streamer {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testutil::FakeMessage;
using testutil::Receiver;
using Frames = std::vector<std::string>;

std::vector<std::string> bindLines(const testsupport::LogCapture& log) {
  std::vector<std::string> lines;
  for (const std::string& m : log.Lines()) {
    if (m.starts_with("streamer ")) lines.push_back(m);
  }
  return lines;
}

class StreamerZmqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto ports = testsupport::FreePorts(2);
    dataPort = ports[0];
    metaPort = ports[1];
  }
  void TearDown() override {
    receivers.clear();
    // Closed, so that their watchers are done before the next test: a
    // receiver's departure logged late would land in the next test's log.
    for (const auto& endpoint : endpoints) {
      EXPECT_FALSE(endpoint->Close(0ms));
    }
    zmq_ctx_term(context);
  }

  // A bound endpoint, closed when the test ends.
  std::shared_ptr<StreamerZmq> bound() {
    auto endpoint =
        std::make_shared<StreamerZmq>(dataPort, metaPort, EndpointOptions{.sendQueueBytes = sendQueueBytes});
    base::Error err = endpoint->Bind();
    EXPECT_FALSE(err) << err.message();
    if (!err) endpoints.push_back(endpoint);
    return endpoint;
  }

  Receiver& connect(int type, bool slow = false) {
    receivers.push_back(std::make_unique<Receiver>(context, type, type == ZMQ_SUB ? metaPort : dataPort, slow));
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

  // The log's line when a connection from this host is refused because the
  // data port has its receiver.
  std::string refusedLine() const {
    return fmt::format("data port {} refused a connection from 127.0.0.1: {}", dataPort, ReceiverSlot::kBusy);
  }

  void* context = zmq_ctx_new();
  int dataPort = 0;
  int metaPort = 0;
  std::int64_t sendQueueBytes = StreamerZmq::kDefaultSendQueueBytes;
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::vector<std::shared_ptr<StreamerZmq>> endpoints;
};

TEST_F(StreamerZmqTest, BindLogsAndCountsReceivers) {
  testsupport::LogCapture log;
  auto endpoint = bound();
  EXPECT_EQ(bindLines(log), (std::vector<std::string>{
                                fmt::format("streamer data socket bound to tcp://*:{}", dataPort),
                                fmt::format("streamer meta socket bound to tcp://*:{}", metaPort),
                                "streamer monitor connected to inproc://monitor-push",
                            }));
  EXPECT_EQ(endpoint->IsReady().message(), "0 receiver connected, must be 1 and only 1");

  connect(ZMQ_PULL);
  EXPECT_TRUE(readyIs(*endpoint, ""));
  EXPECT_TRUE(Eventually([&] { return log.Count("receiver connected") == 1; }));

  // A second one is refused in its handshake: one receiver still.
  connect(ZMQ_PULL);
  EXPECT_TRUE(Eventually([&] { return log.Contains(refusedLine()); })) << fmt::format("{}", log.Lines());
  EXPECT_EQ(endpoint->IsReady().message(), "");
  EXPECT_EQ(endpoint->Receivers(), 1);

  receivers.pop_back();  // the refused one: nothing changes
  receivers.pop_back();  // the receiver
  EXPECT_TRUE(readyIs(*endpoint, "0 receiver connected, must be 1 and only 1"));
  EXPECT_TRUE(Eventually([&] { return log.Count("receiver disconneced") == 1; })) << fmt::format("{}", log.Lines());
  EXPECT_EQ(log.Count("receiver connected"), 1);
}

TEST_F(StreamerZmqTest, BindFailures) {
  testsupport::PortHolder taken;
  const std::string dataBound = fmt::format("streamer data socket bound to tcp://*:{}", dataPort);
  auto dataFailed = [](std::int64_t port, std::string_view why) {
    return fmt::format("could not bind to data socket for publishing on tcp://*:{}: {}", port, why);
  };
  auto metaFailed = [](std::int64_t port, std::string_view why) {
    return fmt::format("could not connect to meta socket for publishing on tcp://*:{}: {}", port, why);
  };
  struct Case {
    const char* label;
    std::int64_t port;
    std::int64_t metaPort;
    std::string want;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"data port taken", taken.port(), metaPort, dataFailed(taken.port(), "Address already in use"), {}},
      {"meta port same as data port", dataPort, dataPort, metaFailed(dataPort, "Address already in use"), {dataBound}},
      {"data port above range", 70000, metaPort, dataFailed(70000, "invalid port 70000"), {}},
      {"data port negative", -1, metaPort, dataFailed(-1, "invalid port -1"), {}},
      {"meta port above range", dataPort, 65536, metaFailed(65536, "invalid port 65536"), {dataBound}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testsupport::LogCapture log;
    // Destroyed at the end of the row, which releases the ports it bound.
    auto endpoint = std::make_shared<StreamerZmq>(c.port, c.metaPort);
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

  // A second receiver is refused in its handshake and takes nothing: every
  // message goes to the first (a PUSH socket would share them out).
  testsupport::LogCapture log;
  Receiver& second = connect(ZMQ_PULL);
  ASSERT_TRUE(Eventually([&] { return log.Contains(refusedLine()); }));
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(endpoint->Send(FakeMessage(fmt::format("to the first {}", i))));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(pull.Receive(), (Frames{fmt::format("to the first {}", i), ""}));
    EXPECT_EQ(nextPublished(sub), (Frames{fmt::format("to the first {}", i), ""}));
  }
  EXPECT_EQ(second.Receive(100ms), std::nullopt);

  // Once the first has left, the next one gets in.
  receivers.pop_back();
  receivers.erase(receivers.begin());
  ASSERT_TRUE(Eventually([&] { return log.Count("receiver disconneced") == 1; }));
  Receiver& third = connect(ZMQ_PULL);
  ASSERT_TRUE(Eventually([&] { return log.Count("receiver connected") == 1; }));
  ASSERT_TRUE(readyIs(*endpoint, ""));
  ASSERT_FALSE(endpoint->Send(FakeMessage("delivered")));
  EXPECT_EQ(third.Receive(), (Frames{"delivered", ""}));
  EXPECT_EQ(nextPublished(sub), (Frames{"delivered", ""}));
}

// Of receivers that connect at the same moment one gets in, and gets every
// message; the others are refused and get nothing.
TEST_F(StreamerZmqTest, OfReceiversConnectingAtOnceOneGetsIn) {
  testsupport::LogCapture log;
  auto endpoint = bound();
  constexpr int kReceivers = 4;
  for (int i = 0; i < kReceivers; ++i) connect(ZMQ_PULL);
  ASSERT_TRUE(readyIs(*endpoint, ""));
  ASSERT_TRUE(Eventually([&] { return log.Contains(refusedLine()); }));
  EXPECT_EQ(endpoint->Receivers(), 1);
  constexpr int kMessages = 20;
  for (int i = 0; i < kMessages; ++i) ASSERT_FALSE(endpoint->Send(FakeMessage(std::to_string(i))));
  std::vector<int> got(kReceivers, 0);
  int total = 0;
  ASSERT_TRUE(Eventually([&] {
    for (int r = 0; r < kReceivers; ++r) {
      if (auto m = receivers[static_cast<std::size_t>(r)]->Receive(0ms)) {
        EXPECT_EQ((*m)[0], std::to_string(got[static_cast<std::size_t>(r)])) << "receiver " << r;
        ++got[static_cast<std::size_t>(r)];
        ++total;
      }
    }
    return total == kMessages;
  })) << fmt::format("{}", got);
  EXPECT_EQ(std::count(got.begin(), got.end(), kMessages), 1) << fmt::format("{}", got);
  EXPECT_EQ(endpoint->Receivers(), 1);
  EXPECT_TRUE(Eventually([&] { return log.Count("receiver connected") == 1; }));
}

// A ZeroMQ peer that completes its handshake as a PULL socket, then says
// nothing more and reads nothing, as a receiver whose host died would.
class SilentPeer {
 public:
  explicit SilentPeer(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    timeval tenSeconds{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tenSeconds, sizeof tenSeconds);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    // ZMTP 3.1 greeting: signature, version, mechanism NULL, as-server 0, filler.
    std::string greeting("\xff\0\0\0\0\0\0\0\x01\x7f\x03\x01NULL", 16);
    greeting.resize(64, '\0');
    if (!sendAll(greeting)) return;
    std::string theirs(64, '\0');
    for (std::size_t got = 0; got < theirs.size();) {
      const ssize_t n = ::recv(fd_, theirs.data() + got, theirs.size() - got, 0);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    // READY with Socket-Type PULL, as a short command.
    const std::string body = std::string("\x05READY\x0bSocket-Type\0\0\0\x04PULL", 26);
    handshaken_ = sendAll(std::string("\x04") + static_cast<char>(body.size()) + body);
  }
  ~SilentPeer() { ::close(fd_); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  bool handshaken() const { return handshaken_; }

 private:
  bool sendAll(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  int fd_;
  bool handshaken_ = false;
};

// A receiver that stops answering ZeroMQ's heartbeats loses its place
// within seconds, and the next receiver gets in.
TEST_F(StreamerZmqTest, ReceiverThatFallsSilentLosesItsPlace) {
  testsupport::LogCapture log;
  auto endpoint = bound();
  const auto start = std::chrono::steady_clock::now();
  SilentPeer dead(dataPort);
  ASSERT_TRUE(dead.handshaken());
  ASSERT_TRUE(readyIs(*endpoint, ""));
  ASSERT_TRUE(readyIs(*endpoint, "0 receiver connected, must be 1 and only 1"));
  // Dropped by the heartbeat's timeout (after the first PING and its time
  // to answer), not at once for some fault of its handshake.
  EXPECT_GE(std::chrono::steady_clock::now() - start, StreamerZmq::kPeerHeartbeat + StreamerZmq::kPeerTimeout);
  EXPECT_TRUE(Eventually([&] { return log.Count("receiver disconneced") == 1; })) << fmt::format("{}", log.Lines());

  Receiver& next = connect(ZMQ_PULL);
  ASSERT_TRUE(readyIs(*endpoint, ""));
  ASSERT_FALSE(endpoint->Send(FakeMessage("to the next")));
  EXPECT_EQ(next.Receive(), (Frames{"to the next", ""}));
}

TEST_F(StreamerZmqTest, SendDeliversDataAndPublishesHeader) {
  auto endpoint = bound();
  Receiver& pull = connect(ZMQ_PULL);
  Receiver& sub = connect(ZMQ_SUB);
  ASSERT_TRUE(readyIs(*endpoint, ""));
  awaitSubscription(*endpoint, pull, sub);

  auto pixels = std::make_shared<base::Bytes>(1 << 20);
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

// Only a completed ZeroMQ handshake makes a receiver: a connection that never
// speaks ZeroMQ (a port probe, a client of another protocol) is not counted
// when it comes, nor uncounted when it goes.
TEST_F(StreamerZmqTest, PortProbesAreNotReceivers) {
  struct Case {
    const char* label;
    std::string say;
  };
  const Case cases[] = {
      {"silent", ""},
      {"speaks HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"bad greeting", std::string("\xff\0\0\0\0\0\0\0\x01\x7f\x09", 11) + std::string(53, 'x')},
  };
  testsupport::LogCapture log;
  auto endpoint = bound();
  const std::string ended = "a connection to the data port ended without a ZeroMQ handshake; not a receiver";
  int probes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Alone, and beside a real receiver.
    for (bool withReceiver : {false, true}) {
      if (withReceiver) {
        connect(ZMQ_PULL);
        ASSERT_TRUE(readyIs(*endpoint, ""));
      }
      {
        testutil::Probe probe(dataPort, c.say);
        ASSERT_TRUE(probe.connected());
        if (!withReceiver) {
          // The probe is not a receiver, so a receiver that comes next is the only one.
          connect(ZMQ_PULL);
          ASSERT_TRUE(readyIs(*endpoint, ""));
        }
      }
      ++probes;
      ASSERT_TRUE(Eventually([&] { return log.Count(ended) == probes; })) << fmt::format("{}", log.Lines());
      EXPECT_EQ(endpoint->IsReady().message(), "");
      receivers.clear();
      ASSERT_TRUE(readyIs(*endpoint, "0 receiver connected, must be 1 and only 1"));
    }
  }
}

// Frame data queued in ZeroMQ stay under SendQueueBytes: a send that would
// pass it waits, and is given up when its caller asks or when the receiver
// leaves.
TEST_F(StreamerZmqTest, SendQueueIsBoundedByBytes) {
  constexpr std::int64_t kFrame = 1 << 20;
  sendQueueBytes = 2 * kFrame;
  testsupport::LogCapture log;
  auto endpoint = bound();
  Receiver& slow = connect(ZMQ_PULL, true);
  ASSERT_TRUE(readyIs(*endpoint, ""));
  const FakeMessage frame(R"({"frame_number":1})", std::make_shared<const base::Bytes>(kFrame, 0x5A));

  // Fill what the receiver and the connection hold, then the queue.
  int sent = 0;
  base::Error err;
  for (; sent < 200; ++sent) {
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    err = endpoint->Send(frame, [&] { return std::chrono::steady_clock::now() > deadline; });
    if (err) break;
    EXPECT_LE(endpoint->QueuedBytes(), sendQueueBytes);
  }
  ASSERT_TRUE(err.SameAs(ErrSendAbandoned)) << err.message() << " after " << sent << " sends";
  EXPECT_GE(sent, 2);
  EXPECT_EQ(endpoint->QueuedBytes(), sendQueueBytes);
  EXPECT_EQ(endpoint->QueueNow().frames, 2) << "two frames of the bound in flight";
  EXPECT_EQ(endpoint->QueueNow().bytes, sendQueueBytes);

  // Reading makes room again; everything sent arrives.
  for (int i = 0; i < sent; ++i) ASSERT_TRUE(slow.Receive().has_value()) << i;
  ASSERT_FALSE(endpoint->Send(frame));
  ASSERT_TRUE(slow.Receive().has_value());
  // Released once written out: nothing in flight is left.
  ASSERT_TRUE(testsupport::Eventually([&] { return endpoint->QueueNow().frames == 0; }));
  EXPECT_EQ(endpoint->QueueNow().bytes, 0);

  // A send waiting for room ends once the receiver has left.
  do {
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    err = endpoint->Send(frame, [&] { return std::chrono::steady_clock::now() > deadline; });
  } while (!err);
  ASSERT_TRUE(err.SameAs(ErrSendAbandoned)) << err.message();
  std::promise<base::Error> waiting;
  // Dropping the departed receiver's queue makes room, so one waiting send
  // may still be taken before the departure is seen; the next one is refused.
  std::thread sender([&] {
    base::Error refused;
    for (int i = 0; i < 1000 && !refused; ++i) refused = endpoint->Send(frame);
    waiting.set_value(refused);
  });
  receivers.clear();
  auto result = waiting.get_future();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  sender.join();
  EXPECT_EQ(result.get().message(), "zmq socket cannot deliver message: 0 receiver connected, must be 1 and only 1");
  // The frames queued for it were dropped with it: the next receiver gets
  // the next frame, not a full queue.
  Receiver& next = connect(ZMQ_PULL);
  ASSERT_TRUE(readyIs(*endpoint, ""));
  ASSERT_FALSE(endpoint->Send(frame, [] { return false; }));
  EXPECT_TRUE(next.Receive().has_value());
  EXPECT_TRUE(Eventually([&] { return endpoint->QueuedBytes() == 0; }, 30s));
  EXPECT_TRUE(Eventually([&] {
    for (const auto& m : log.Lines()) {
      if (m.starts_with("receiver left after ") && m.find(" frames had been handed to ZeroMQ") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
}

// --- several data ports ---

TEST(ReceiverOfTest, DealsFrameNumbersInBlocks) {
  struct Case {
    Fanout fanout;
    std::vector<std::int64_t> want;  // the receivers of frames 1, 2, 3, ...
  };
  const std::vector<Case> cases = {
      {{1, 1}, {0, 0, 0, 0}},
      {{2, 1}, {0, 1, 0, 1, 0}},
      {{3, 2}, {0, 0, 1, 1, 2, 2, 0, 0, 1}},
      {{2, 4}, {0, 0, 0, 0, 1, 1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> got;
    for (std::int64_t n = 1; n <= static_cast<std::int64_t>(c.want.size()); ++n) got.push_back(ReceiverOf(n, c.fanout));
    EXPECT_EQ(got, c.want) << c.fanout.receivers << " receivers, block " << c.fanout.block;
  }
  EXPECT_EQ(ReceiverOf(0, {3, 2}), 0);
}

// A message that tells each receiver its place: a frame message (frame
// number n > 0) with a data part, or one without a frame.
class PlacedMessage final : public Message {
 public:
  explicit PlacedMessage(std::int64_t n, std::string data = "")
      : data_(std::make_shared<const base::Bytes>(data.begin(), data.end())) {
    if (n > 0) {
      frame_.emplace();
      frame_->frameNumber = n;
      frame_->data = data_;
    }
  }
  base::Result<MessageParts> MultiPart() const override {
    return MessageParts{frame_ ? fmt::format("frame {}", frame_->frameNumber) : "end", data_};
  }
  base::Result<MessageParts> PartsFor(const Place& place) const override {
    auto parts = MultiPart();
    if (!frame_)
      parts->header += fmt::format(" for {} of {} by {}", place.index, place.fanout.receivers, place.fanout.block);
    return parts;
  }
  const Frame* FrameRecord() const override { return frame_ ? &*frame_ : nullptr; }

 private:
  base::SharedBytes data_;
  std::optional<Frame> frame_;
};

// n consecutive TCP ports that were free a moment ago.
std::vector<int> consecutiveFreePorts(int n) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int first = testsupport::FreePorts(1)[0];
    std::vector<std::unique_ptr<testsupport::PortHolder>> held;
    bool free = true;
    for (int i = 0; i < n && free; ++i) {
      held.push_back(std::make_unique<testsupport::PortHolder>(first + i));
      free = held.back()->port() == first + i;
    }
    if (!free) continue;
    std::vector<int> ports;
    for (int i = 0; i < n; ++i) ports.push_back(first + i);
    return ports;
  }
  ADD_FAILURE() << "no " << n << " consecutive free ports";
  return {};
}

TEST(StreamerZmqFanoutTest, FramesAreDealtByNumberAndTheRestGoesToAll) {
  testsupport::LogCapture log;
  void* context = zmq_ctx_new();
  {
    const std::vector<int> data = consecutiveFreePorts(3);
    ASSERT_EQ(data.size(), 3u);
    const int meta = testsupport::FreePorts(1)[0];
    auto endpoint = std::make_shared<StreamerZmq>(data[0], meta, EndpointOptions{.receivers = 3, .receiverBlock = 2});
    ASSERT_FALSE(endpoint->Bind());
    EXPECT_EQ(
        endpoint->IsReady().message(),
        fmt::format("no receiver on data ports {}, {}, {} (0 of 3 data ports have one)", data[0], data[1], data[2]));

    std::vector<std::unique_ptr<Receiver>> pulls;
    for (int port : {data[0], data[2]}) pulls.push_back(std::make_unique<Receiver>(context, ZMQ_PULL, port));
    const std::string missing = fmt::format("no receiver on data port {} (2 of 3 data ports have one)", data[1]);
    ASSERT_TRUE(Eventually([&] { return endpoint->IsReady().message() == missing; }));
    EXPECT_EQ(endpoint->Send(PlacedMessage(1, "x")).message(), "zmq socket cannot deliver message: " + missing);
    EXPECT_TRUE(IsReceiverError(endpoint->IsReady()));
    pulls.insert(pulls.begin() + 1, std::make_unique<Receiver>(context, ZMQ_PULL, data[1]));
    ASSERT_TRUE(Eventually([&] { return endpoint->IsReady().ok(); }));
    EXPECT_EQ(endpoint->Receivers(), 3);
    EXPECT_TRUE(Eventually([&] { return log.Count(fmt::format("receiver connected to data port {}", data[1])) == 1; }));

    Receiver sub(context, ZMQ_SUB, meta);
    // Until the subscription has taken effect: ends to all, drained.
    bool subscribed = false;
    for (int i = 0; i < 100 && !subscribed; ++i) {
      ASSERT_FALSE(endpoint->Send(PlacedMessage(0)));
      for (auto& pull : pulls) ASSERT_TRUE(pull->Receive().has_value());
      subscribed = sub.Receive(50ms).has_value();
    }
    ASSERT_TRUE(subscribed);

    // Frame 7 is lost at the camera: nobody gets it.
    for (std::int64_t n : {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12}) {
      ASSERT_FALSE(endpoint->Send(PlacedMessage(n, std::string(static_cast<std::size_t>(n), 'd'))));
    }
    ASSERT_FALSE(endpoint->Send(PlacedMessage(0)));
    const std::vector<std::vector<std::int64_t>> want = {{1, 2, 8}, {3, 4, 9, 10}, {5, 6, 11, 12}};
    for (std::size_t i = 0; i < pulls.size(); ++i) {
      SCOPED_TRACE(fmt::format("receiver {}", i));
      for (std::int64_t n : want[i]) {
        EXPECT_EQ(pulls[i]->Receive(),
                  (Frames{fmt::format("frame {}", n), std::string(static_cast<std::size_t>(n), 'd')}));
      }
      EXPECT_EQ(pulls[i]->Receive(), (Frames{fmt::format("end for {} of 3 by 2", i), ""}));
      EXPECT_EQ(pulls[i]->Receive(100ms), std::nullopt);
    }
    // The subscribers see every message once, the end as receiver 0 got it.
    for (std::int64_t n : {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12}) {
      EXPECT_EQ(sub.Receive(), (Frames{fmt::format("frame {}", n), ""}));
    }
    EXPECT_EQ(sub.Receive(), (Frames{"end for 0 of 3 by 2", ""}));
    EXPECT_EQ(sub.Receive(100ms), std::nullopt);

    const std::vector<ReceiverStats> stats = endpoint->ReceiverStatistics();
    ASSERT_EQ(stats.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(stats[i].index, static_cast<std::int64_t>(i));
      EXPECT_EQ(stats[i].port, data[i]);
      EXPECT_TRUE(stats[i].connected);
      EXPECT_EQ(stats[i].framesSent, static_cast<std::int64_t>(want[i].size()));
      std::int64_t bytes = 0;
      for (std::int64_t n : want[i]) bytes += n;
      EXPECT_EQ(stats[i].bytesSent, bytes);
    }

    // A receiver that leaves is named, and its port's place is free again.
    pulls.erase(pulls.begin() + 2);
    const std::string gone = fmt::format("no receiver on data port {} (2 of 3 data ports have one)", data[2]);
    EXPECT_TRUE(Eventually([&] { return endpoint->IsReady().message() == gone; }));
    EXPECT_TRUE(
        Eventually([&] { return log.Count(fmt::format("receiver disconnected from data port {}", data[2])) == 1; }));
    EXPECT_FALSE(endpoint->ReceiverStatistics()[2].connected);
    // Then a frame is refused, even one whose receiver is there (frame 13
    // is receiver 0's); a message for all (the end of the series that
    // failed) still reaches the receivers that are there, and the meta
    // subscribers once, before the same error.
    EXPECT_EQ(endpoint->Send(PlacedMessage(13, "d")).message(), "zmq socket cannot deliver message: " + gone);
    EXPECT_EQ(endpoint->Send(PlacedMessage(0)).message(), "zmq socket cannot deliver message: " + gone);
    for (std::size_t i = 0; i < pulls.size(); ++i) {
      EXPECT_EQ(pulls[i]->Receive(), (Frames{fmt::format("end for {} of 3 by 2", i), ""}));
      EXPECT_EQ(pulls[i]->Receive(100ms), std::nullopt);
    }
    EXPECT_EQ(sub.Receive(), (Frames{"end for 0 of 3 by 2", ""}));
    EXPECT_EQ(sub.Receive(100ms), std::nullopt);
    EXPECT_FALSE(endpoint->Close(100ms));
  }
  zmq_ctx_term(context);
}

TEST(StreamerZmqFanoutTest, BadFanoutRefusedAtBind) {
  const auto ports = testsupport::FreePorts(2);
  struct Case {
    std::int64_t receivers, block;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, 1, "invalid number of receivers 0: must be 1 to 64"},
      {65, 1, "invalid number of receivers 65: must be 1 to 64"},
      {2, 0, "invalid receiver block 0: must be at least 1"},
  };
  for (const Case& c : cases) {
    auto endpoint = std::make_shared<StreamerZmq>(ports[0], ports[1],
                                                  EndpointOptions{.receivers = c.receivers, .receiverBlock = c.block});
    EXPECT_EQ(endpoint->Bind().message(), c.want);
    if (c.receivers < 1 || c.receivers > kMaxReceivers) {
      EXPECT_EQ(endpoint->IsReady().message(), "endpoint has no data port");
    }
  }
}

}  // namespace
}  // namespace lumrake::streamer
