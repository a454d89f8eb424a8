// Test helpers for the stream endpoint: free ports, log capture, ZeroMQ
// receivers and a polling wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "streamer/streamer/message.hpp"

namespace lumrake::streamer::testutil {

using namespace std::chrono_literals;

// Polls cond every few milliseconds until it holds or deadline passes.
template <typename F>
bool Eventually(F cond, std::chrono::milliseconds deadline = 5s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A TCP socket listening on a port of all interfaces that the kernel chose.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// n distinct ports that were free a moment ago.
inline std::vector<int> FreePorts(int n) {
  std::vector<std::unique_ptr<Listener>> held;
  std::vector<int> ports;
  for (int i = 0; i < n; ++i) {
    held.push_back(std::make_unique<Listener>());
    ports.push_back(held.back()->port());
  }
  return ports;
}

// Collects the messages of the log lines written while it lives, without
// the time and source prefix.
class LogCapture {
 public:
  LogCapture() {
    base::SetLogSinkForTest([this](std::string_view line) {
      static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \S+:\d+: ([^\n]*)\n$)");
      std::match_results<std::string_view::const_iterator> m;
      std::lock_guard guard(mutex_);
      messages_.push_back(std::regex_match(line.begin(), line.end(), m, prefix) ? m[1].str()
                                                                               : "unprefixed: " + std::string(line));
    });
  }
  ~LogCapture() { base::SetLogSinkForTest({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Messages() const {
    std::lock_guard guard(mutex_);
    return messages_;
  }
  int Count(const std::string& message) const {
    std::lock_guard guard(mutex_);
    return static_cast<int>(std::count(messages_.begin(), messages_.end(), message));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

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
    if (connected_ && !say.empty()) connected_ = ::send(fd_, say.data(), say.size(), 0) == static_cast<ssize_t>(say.size());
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
  FakeMessage(std::string header, std::shared_ptr<const Bytes> data = std::make_shared<const Bytes>())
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
