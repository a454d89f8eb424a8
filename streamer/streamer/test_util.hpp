// Test helpers for the stream endpoint: ZeroMQ receivers, port probes and
// fixed messages. Polling, free ports, a port held taken and log capture
// come from testsupport/.
#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "streamer/streamer/message.hpp"

namespace lumrake::streamer::testutil {

using namespace std::chrono_literals;

// A ZeroMQ socket connected to 127.0.0.1:port (SUB sockets subscribe to
// everything); closed without lingering. A slow receiver (slow = true) holds
// at most one message and a small kernel buffer, so what it does not read
// stays with the sender.
class Receiver {
 public:
  Receiver(void* context, int type, int port, bool slow = false) : socket_(zmq_socket(context, type)) {
    int zero = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof zero);
    if (slow) {
      int one = 1;
      int small = 4096;
      zmq_setsockopt(socket_, ZMQ_RCVHWM, &one, sizeof one);
      zmq_setsockopt(socket_, ZMQ_RCVBUF, &small, sizeof small);
    }
    if (type == ZMQ_SUB) zmq_setsockopt(socket_, ZMQ_SUBSCRIBE, "", 0);
    zmq_connect(socket_, fmt::format("tcp://127.0.0.1:{}", port).c_str());
  }
  ~Receiver() { zmq_close(socket_); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The frames of the next message, or nothing within timeout.
  std::optional<std::vector<std::string>> Receive(std::chrono::milliseconds timeout = 5s) {
    int ms = static_cast<int>(timeout.count());
    zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &ms, sizeof ms);
    std::vector<std::string> frames;
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    do {
      if (zmq_msg_recv(&frame, socket_, 0) == -1) {
        zmq_msg_close(&frame);
        return std::nullopt;
      }
      frames.emplace_back(static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
    } while (zmq_msg_more(&frame));
    zmq_msg_close(&frame);
    return frames;
  }

 private:
  void* socket_;
};

// A plain TCP connection to 127.0.0.1:port that never speaks ZeroMQ, as a
// port probe makes; it may send some bytes of its own. Closed when destroyed.
class Probe {
 public:
  explicit Probe(int port, const std::string& say = "") : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (connected_ && !say.empty())
      connected_ = ::send(fd_, say.data(), say.size(), 0) == static_cast<ssize_t>(say.size());
  }
  ~Probe() { ::close(fd_); }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

// A message with fixed parts, or one that cannot build them.
class FakeMessage final : public Message {
 public:
  FakeMessage(std::string header, std::shared_ptr<const base::Bytes> data = std::make_shared<const base::Bytes>())
      : parts_{std::move(header), std::move(data)} {}
  explicit FakeMessage(base::Error err) : err_(std::move(err)) {}
  base::Result<MessageParts> MultiPart() const override {
    if (err_) return base::Fail(err_);
    return parts_;
  }

 private:
  MessageParts parts_;
  base::Error err_;
};

}  // namespace lumrake::streamer::testutil
