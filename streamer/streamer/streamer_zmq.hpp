// The network end of the stream: a PUSH socket on the data port for the one
// receiver, a PUB socket on the meta port that republishes every delivered
// header, and a monitor that counts the receivers on the data port.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/sync.hpp"
#include "streamer/streamer/heartbeater.hpp"
#include "streamer/streamer/message.hpp"

namespace lumrake::streamer {

class StreamerZmq final : public outputPipe, public std::enable_shared_from_this<StreamerZmq> {
  struct Key {
    explicit Key() = default;
  };
  friend std::shared_ptr<StreamerZmq> NewStreamerZmq(std::int64_t port, std::int64_t metaPort);

 public:
  // Use NewStreamerZmq: the background tasks keep the endpoint alive.
  StreamerZmq(Key, std::int64_t port, std::int64_t metaPort);
  // Closes what a failed Bind left open. A bound endpoint is never
  // destroyed: its background tasks own it until the process ends.
  ~StreamerZmq() override;
  StreamerZmq(const StreamerZmq&) = delete;
  StreamerZmq& operator=(const StreamerZmq&) = delete;

  // Started by Bind when set; set it before Bind.
  std::shared_ptr<heartBeater> Heartbeater;
  // The numeric IPv4 or IPv6 address both sockets listen on, in place of
  // "*" (all interfaces) when not empty; set it before Bind.
  std::string ListenAddress;

  // Binds the data socket to "tcp://*:<port>" and the meta socket to
  // "tcp://*:<metaPort>" ("*" replaced by ListenAddress, in brackets for
  // IPv6, when that is set), starts the receiver count and, when Heartbeater is
  // set, the heartbeat; returns once both tasks run. Call once. Errors:
  //   "could not create new main context: %w"
  //   "could not create new data socket: %w"
  //   "could not bind to data socket for publishing: %w"
  //   "could not create new meta socket: %w"
  //   "could not connect to meta socket for publishing: %w"
  //   "could not setup monitor callback adress: %w"
  //   "could not create monitor socket: %w"
  // A port outside 0..65535 fails at its bind with "invalid port %d".
  // A monitor that cannot connect ends the process.
  base::Error Bind();

  // No error when exactly one receiver is connected, else
  // "%d receiver connected, must be 1 and only 1".
  base::Error IsReady() override;

  // Sends header and data as one two-frame message to the receiver, then
  // the header and an empty frame to the meta subscribers. Refuses with
  // "zmq socket cannot deliver message: %w" unless IsReady; returns
  // MultiPart's error unchanged; ZeroMQ errors carry zmq_strerror's text;
  // "zmq socket didnt send all bytes, expected %d, got %d" on a short count.
  // Blocks while the receiver cannot take the message. The data part is
  // handed to ZeroMQ without copying and released when it has gone out.
  base::Error Send(const OrvaneMessage& message) override;

  // For the end of the process, after Bind: refuses every later Send and
  // IsReady with "endpoint closed", gives the messages already sent up to
  // linger to leave for the network (they may be lost on exit otherwise),
  // then ends the receiver count. Waits for a Send in progress first.
  base::Error Close(std::chrono::milliseconds linger);

  // Time since the last successful Send on a monotonic clock; the largest
  // duration before the first one.
  std::chrono::nanoseconds TimeSinceLastSend() override;

 private:
  // Background task: counts ZMQ_EVENT_ACCEPTED and ZMQ_EVENT_DISCONNECTED of
  // the data socket until the process ends.
  void monitorConnections(base::OneShot* started);

  const std::int64_t port;
  const std::int64_t metaPort;
  void* context = nullptr;
  void* dataSocket = nullptr;
  void* metaSocket = nullptr;
  void* monitor = nullptr;
  bool running = false;  // background tasks started; set once by Bind

  std::mutex lock;  // guards connectedReceivers, closed and dataSocket/metaSocket after Bind
  std::int64_t connectedReceivers = 0;
  bool closed = false;

  std::mutex timeLock;  // guards lastSend; never held together with lock
  std::optional<std::chrono::steady_clock::time_point> lastSend;
};

// An endpoint on those ports: no Heartbeater, nothing bound yet.
std::shared_ptr<StreamerZmq> NewStreamerZmq(std::int64_t port, std::int64_t metaPort);

}  // namespace lumrake::streamer
