// The network end of the stream: a PUSH socket on the data port for the one
// receiver, a PUB socket on the meta port that republishes every delivered
// header, and a monitor that counts the receivers on the data port.
//
// Frame data go to ZeroMQ without a copy and stay queued there until they
// have been written to the connection. The bytes so queued are bounded by
// sendQueueBytes: a Send that would exceed it waits (in bounded slices)
// until enough has gone out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.hpp"
#include "base/sync.hpp"
#include "base/thread_annotations.hpp"
#include "streamer/streamer/heartbeater.hpp"
#include "streamer/streamer/message.hpp"

namespace lumrake::streamer {

inline constexpr std::int64_t kDefaultSendQueueBytes = std::int64_t{1024} << 20;

// The endpoint's settings, fixed at construction.
struct EndpointOptions {
  // The numeric IPv4 or IPv6 address both sockets listen on; empty listens
  // on all interfaces ("*"). One address keeps the stream off the other
  // networks of the machine.
  std::string listenAddress{};
  // Most bytes of frame data queued in ZeroMQ at once. More rides out a
  // slower or stalling receiver without holding the loop back, at the cost
  // of as much memory; a single frame larger than this still goes out alone.
  std::int64_t sendQueueBytes = kDefaultSendQueueBytes;
  // Started by Bind when set: heartbeats while the stream is idle.
  std::shared_ptr<Heartbeater> heartbeater{};
};

// What the send queue holds now.
struct SendQueueNow {
  std::int64_t frames = 0;  // data parts handed to ZeroMQ and not yet released
  std::int64_t bytes = 0;   // their bytes
};

class StreamerZmq final : public TimedSender, public std::enable_shared_from_this<StreamerZmq> {
 public:
  // Create with std::make_shared: Bind's background tasks keep the endpoint
  // alive through shared_from_this.
  StreamerZmq(std::int64_t port, std::int64_t metaPort, EndpointOptions options = {});
  // Closes what a failed Bind left open. A bound endpoint is never
  // destroyed: its background tasks own it until the process ends.
  ~StreamerZmq() override;
  StreamerZmq(const StreamerZmq&) = delete;
  StreamerZmq& operator=(const StreamerZmq&) = delete;

  static constexpr std::int64_t kDefaultSendQueueBytes = streamer::kDefaultSendQueueBytes;

  // How long one wait inside Send lasts before it looks again at its
  // abandon request and at the receiver count.
  static constexpr std::chrono::milliseconds kSendSlice{20};

  // Binds the data socket to "tcp://*:<port>" and the meta socket to
  // "tcp://*:<metaPort>" ("*" replaced by listenAddress, in brackets for
  // IPv6, when that is set), starts the receiver count and, when heartbeater is
  // set, the heartbeat; returns once both tasks run. Call once. Errors:
  //   "could not create new main context: %w"
  //   "could not create new data socket: %w"
  //   "could not bind to data socket for publishing on <data address>: %w"
  //   "could not create new meta socket: %w"
  //   "could not connect to meta socket for publishing on <meta address>: %w"
  //   "could not setup monitor callback adress: %w"
  //   "could not create monitor socket: %w"
  // where an address is the one tried, as its bind logs it ("tcp://*:22001").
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
  // The data part is handed to ZeroMQ without copying and released when it
  // has gone out. While the send queue has no room for the data part or the
  // socket cannot take the header, waits in kSendSlice slices; between them
  // returns ErrSendAbandoned when abandon() is true, or "zmq socket cannot
  // deliver message: %w" with the readiness error once the receiver is gone
  // (nothing of the message is sent then).
  using TimedSender::Send;
  base::Error Send(const Message& message, const Abandon& abandon) override;

  // Bytes of frame data handed to ZeroMQ and not yet written out.
  std::int64_t QueuedBytes();
  // The data parts and bytes handed to ZeroMQ and not yet written out.
  SendQueueNow QueueNow();

  // The receivers connected now (those through their ZeroMQ handshake).
  std::int64_t Receivers();

  // For the end of the process, after Bind: refuses every later Send and
  // IsReady with "endpoint closed", gives the messages already sent up to
  // linger to leave for the network (they may be lost on exit otherwise),
  // then ends the receiver count. Waits for a Send in progress first.
  base::Error Close(std::chrono::milliseconds linger);

  // Time since the last successful Send on a monotonic clock; the largest
  // duration before the first one.
  std::chrono::nanoseconds TimeSinceLastSend() override;

 private:
  // The frame bytes queued in ZeroMQ. Shared with the messages in flight,
  // whose release callbacks (on ZeroMQ's I/O thread) give their bytes back.
  struct InFlight;
  struct SendQueue {
    ~SendQueue() NO_THREAD_SAFETY_ANALYSIS;  // the last holder, alone
    base::Mutex mutex;                       // a leaf
    std::condition_variable room;
    std::int64_t bytes GUARDED_BY(mutex) = 0;
    std::int64_t frames GUARDED_BY(mutex) = 0;    // data parts handed to ZeroMQ so far
    std::int64_t inFlight GUARDED_BY(mutex) = 0;  // data parts reserved and not yet released
    // Waits up to timeout until size more bytes fit under limit (or nothing
    // is queued), then counts them as queued; false when they never fit.
    bool Reserve(std::int64_t size, std::int64_t limit, std::chrono::milliseconds timeout) EXCLUDES(mutex);
    // Gives size bytes back and keeps spare (if any) for a later send.
    void Release(std::int64_t size, InFlight* spare) EXCLUDES(mutex);
    // Records of data parts no longer in flight, owned here and reused by
    // later sends.
    std::vector<InFlight*> spares GUARDED_BY(mutex);
  };

  // Background task: counts a receiver when its ZeroMQ handshake on the data
  // socket succeeds, and uncounts it when a counted connection ends; a
  // connection that never completed the handshake (a port probe) changes
  // nothing. Runs until the process ends.
  void monitorConnections(base::OneShot* started);
  // Between the slices of a send: why to give it up, or no error.
  base::Error giveUp(const Abandon& abandon);
  // Lets the data socket act on what its I/O thread told it. A departed
  // receiver's queued frames are released only then, and nothing else may
  // touch the socket while a send waits for room.
  void processCommands() EXCLUDES(sendLock_);

  const EndpointOptions options_;
  const std::int64_t port_;
  const std::int64_t metaPort_;
  void* context_ = nullptr;
  void* dataSocket_ GUARDED_BY(sendLock_) = nullptr;
  void* metaSocket_ GUARDED_BY(sendLock_) = nullptr;
  void* monitor_ = nullptr;
  bool running_ = false;  // background tasks started; set once by Bind

  // Every use of dataSocket_ and metaSocket_ after Bind. Taken before the
  // send queue's mutex, never after it.
  base::Mutex sendLock_ ACQUIRED_BEFORE(lock_);
  base::Mutex lock_;  // never held while waiting for the network
  std::int64_t connectedReceivers_ GUARDED_BY(lock_) = 0;
  // Set once by Close, under sendLock_; read without a lock by IsReady.
  std::atomic<bool> closed_{false};
  const std::shared_ptr<SendQueue> queue_ = std::make_shared<SendQueue>();

  base::Mutex timeLock_;  // never held together with lock_
  std::optional<std::chrono::steady_clock::time_point> lastSend_ GUARDED_BY(timeLock_);
};

}  // namespace lumrake::streamer
