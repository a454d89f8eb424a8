#include <gtest/gtest.h>
#include <zmq.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "streamer/streamer/streamer_zmq.hpp"
#include "streamer/streamer/test_util.hpp"
#include "testsupport/eventually.hpp"
#include "testsupport/free_ports.hpp"

namespace lumrake::streamer {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testutil::FakeMessage;
using testutil::Receiver;

// Close hands over what was sent before it returns, ends the watcher
// (else the context could not end) and refuses everything afterwards.
TEST(StreamerZmqCloseTest, DeliversWhatWasSentThenRefuses) {
  const auto ports = testsupport::FreePorts(2);
  auto endpoint = std::make_shared<StreamerZmq>(ports[0], ports[1]);
  ASSERT_FALSE(endpoint->Bind());
  void* context = zmq_ctx_new();
  {
    Receiver pull(context, ZMQ_PULL, ports[0]);
    ASSERT_TRUE(Eventually([&] { return endpoint->IsReady().ok(); }));

    // More than the sockets' buffers hold, sent while nobody reads.
    auto pixels = std::make_shared<base::Bytes>(8 << 20, std::uint8_t{7});
    constexpr int kFrames = 8;
    for (int i = 0; i < kFrames; ++i) ASSERT_FALSE(endpoint->Send(FakeMessage("frame", pixels)));
    ASSERT_FALSE(endpoint->Send(FakeMessage("end")));

    std::vector<std::string> got;
    std::thread reader([&] {
      std::this_thread::sleep_for(100ms);  // let Close start while the queue is full
      for (int i = 0; i <= kFrames; ++i) {
        auto frames = pull.Receive(10s);
        if (!frames) break;
        got.push_back((*frames)[0]);
      }
    });
    EXPECT_FALSE(endpoint->Close(10s));
    reader.join();
    EXPECT_EQ(got.size(), kFrames + 1u);
    EXPECT_EQ(got.empty() ? "" : got.back(), "end");

    EXPECT_EQ(endpoint->IsReady().message(), "endpoint closed");
    EXPECT_EQ(endpoint->Send(FakeMessage("late")).message(), "zmq socket cannot deliver message: endpoint closed");
    EXPECT_FALSE(endpoint->Close(10s));  // a second Close does nothing
  }
  zmq_ctx_term(context);
}

}  // namespace
}  // namespace lumrake::streamer
