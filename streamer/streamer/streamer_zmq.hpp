// The network end of the stream: a PUSH socket on each data port for its one
// receiver, a PUB socket on the meta port that republishes every delivered
// header once, and a watcher that keeps each data port to one receiver: it
// answers ZeroMQ's authentication requests (ZAP), letting a connection in
// only while its port has no receiver, and follows the data sockets'
// monitors to count the receivers (zap.hpp).
//
// With several data ports (EndpointOptions::receivers), the frames are
// dealt among them by frame number (ReceiverOf, message.hpp) and every
// message without a frame goes to all of them.
//
// Frame data go to ZeroMQ without a copy and stay queued there until they
// have been written to the connection. The bytes so queued, on all data
// sockets together, are bounded by sendQueueBytes: a Send that would exceed
// it waits (in bounded slices) until enough has gone out.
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
#include "streamer/streamer/zap.hpp"

namespace lumrake::streamer {

inline constexpr std::int64_t kDefaultSendQueueBytes = std::int64_t{1024} << 20;
// Most data ports (receivers) of one endpoint.
inline constexpr std::int64_t kMaxReceivers = 64;

// The endpoint's settings, fixed at construction.
struct EndpointOptions {
  // The numeric IPv4 or IPv6 address all sockets listen on; empty listens
  // on all interfaces ("*"). One address keeps the stream off the other
  // networks of the machine.
  std::string listenAddress{};
  // Most bytes of frame data queued in ZeroMQ at once. More rides out a
  // slower or stalling receiver without holding the loop back, at the cost
  // of as much memory; a single frame larger than this still goes out alone.
  std::int64_t sendQueueBytes = kDefaultSendQueueBytes;
  // Started by Bind when set: heartbeats while the stream is idle.
  std::shared_ptr<Heartbeater> heartbeater{};
  // The peers the data ports let in: a connection from any other address is
  // refused in its ZeroMQ handshake. Empty: every address.
  std::vector<AddressRange> dataAllow{};
  // Data ports, 1 to kMaxReceivers: the port given to the constructor and
  // the receivers - 1 ports after it, each taking exactly one receiver.
  // Frame n goes to the port of receiver ReceiverOf(n, {receivers,
  // receiverBlock}); every message without a frame goes to all of them.
  std::int64_t receivers = 1;
  // Consecutive frame numbers dealt to one receiver before the next one's
  // turn; at least 1.
  std::int64_t receiverBlock = 1;
};

// One data port's receiver and what went to it since the endpoint was made.
struct ReceiverStats {
  std::int64_t index = 0;       // 0 to receivers - 1
  std::int64_t port = 0;        // the data port: the first one plus index
  bool connected = false;       // a receiver is connected now
  std::int64_t framesSent = 0;  // frame messages handed to ZeroMQ for it
  std::int64_t bytesSent = 0;   // their data parts' bytes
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

  // ZeroMQ heartbeats on the data socket's connections: every
  // kPeerHeartbeat a PING goes out between two messages, and a peer that has
  // sent nothing back kPeerTimeout after it is dropped, so that a receiver
  // whose host died without closing its connection loses its place within
  // seconds. A live receiver's ZeroMQ answers on its own I/O thread, but
  // only once it has read up to the PING: one that has stopped taking
  // messages (its receive queue full) for longer than kPeerTimeout is
  // dropped alike. The peer drops the connection when it hears nothing for
  // kPeerTtl after a PING.
  static constexpr std::chrono::milliseconds kPeerHeartbeat{1000};
  static constexpr std::chrono::milliseconds kPeerTimeout{5000};
  static constexpr std::chrono::milliseconds kPeerTtl{10000};

  // Binds the data sockets to "tcp://*:<port>" (and the ports after it,
  // one socket each, in order) and the meta socket to "tcp://*:<metaPort>"
  // ("*" replaced by listenAddress, in brackets for IPv6, when that is set),
  // starts the watcher (ZAP handler and receiver counts) and, when
  // heartbeater is set, the heartbeat; returns once both tasks run. Call
  // once. Errors:
  //   "invalid number of receivers %d: must be 1 to 64"
  //   "invalid receiver block %d: must be at least 1"
  //   "could not create new main context: %w"
  //   "could not start the ZAP handler on inproc://zeromq.zap.01: %w"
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

  // No error when every data port has its receiver. Else, with one data
  // port, "%d receiver connected, must be 1 and only 1"; with several,
  // MissingReceivers's text naming the ports without one. More than one per
  // port never is: while a data port has its receiver (or has let one in
  // whose handshake is under way), every further connection is refused.
  base::Error IsReady() override;

  // Sends header and data as one two-frame message to a receiver, then the
  // header and an empty frame to the meta subscribers. A message with a
  // frame goes to the receiver ReceiverOf its frame number; one without
  // goes to every receiver in index order, each getting
  // message.PartsFor(its place), and to the meta subscribers once, as sent
  // to receiver 0 (right after it). With one data port every message is
  // built once with MultiPart. Refuses with
  // "zmq socket cannot deliver message: %w" unless IsReady, with one
  // exception: with several data ports, a message without a frame still
  // goes (without waiting) to the receivers that are there, the meta
  // subscribers getting it as the first of them did, before that error is
  // returned, so that the end of a series that failed because one receiver
  // left reaches the others. Returns
  // MultiPart's error unchanged; ZeroMQ errors carry zmq_strerror's text;
  // "zmq socket didnt send all bytes, expected %d, got %d" on a short count.
  // The data part is handed to ZeroMQ without copying and released when it
  // has gone out. While the send queue has no room for the data part or the
  // socket cannot take the header, waits in kSendSlice slices; between them
  // returns ErrSendAbandoned when abandon() is true, or "zmq socket cannot
  // deliver message: %w" with the readiness error once a receiver is gone
  // (nothing more of the message is sent then: receivers before it in a
  // message for all may have had theirs).
  using TimedSender::Send;
  base::Error Send(const Message& message, const Abandon& abandon) override;

  // Bytes of frame data handed to ZeroMQ and not yet written out.
  std::int64_t QueuedBytes();
  // The data parts and bytes handed to ZeroMQ and not yet written out.
  SendQueueNow QueueNow();

  // The receivers connected now (those through their ZeroMQ handshake), on
  // all data ports together: 0 to the number of data ports.
  std::int64_t Receivers();
  // One entry per data port, in index order. Thread-safe.
  std::vector<ReceiverStats> ReceiverStatistics();
  // The fan-out: data ports and block, as set at construction.
  Fanout Placement() const { return {options_.receivers, options_.receiverBlock}; }

  // For the end of the process, after Bind: refuses every later Send and
  // IsReady with "endpoint closed", gives the messages already sent up to
  // linger to leave for the network (they may be lost on exit otherwise),
  // then ends the watcher. Waits for a Send in progress first.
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

  // What the watcher keeps of a data socket: its monitor and ZAP domain,
  // its one place, the refusals told, and the frames handed to ZeroMQ when
  // its receiver came; and what went to it. One per data socket.
  struct DataPort {
    DataPort(std::int64_t i, std::int64_t number, bool several, std::vector<AddressRange> allowed);
    const std::int64_t index;
    const std::int64_t port;
    // "data port <port>" with several data ports, "the data port" with one:
    // the log lines name the port only when there is a choice.
    const std::string name;
    const std::string domain;          // the socket's ZAP domain
    const std::string monitorAddress;  // where its monitor publishes
    void* monitor = nullptr;           // the watcher's after Bind
    ReceiverSlot slot;                 // thread-safe
    RefusalLog refusals;               // the watcher's
    std::int64_t framesAtConnect = 0;  // the watcher's
    // Written by Send under sendLock_, read by anyone.
    std::atomic<std::int64_t> framesSent{0};
    std::atomic<std::int64_t> bytesSent{0};
  };

  // Background task, the watcher: answers the ZAP requests of the data
  // sockets' connections (ReceiverSlot::Admit of the port whose ZAP domain
  // the request names) and follows their monitors: a
  // receiver counts when its ZeroMQ handshake succeeds and is uncounted when
  // its connection ends; a connection that never completed the handshake (a
  // port probe, a refused peer) changes nothing. Before each ZAP request it
  // reads every monitor's events that came before it. Logs refusals through
  // the port's RefusalLog. Runs until Close ends the context.
  void watch(base::OneShot* started);
  // One record per data port; none for a count outside 1..kMaxReceivers
  // (Bind refuses it).
  static std::vector<std::unique_ptr<DataPort>> makeDataPorts(std::int64_t port, const EndpointOptions& options);
  // Reads the monitor's waiting events without waiting; false once the
  // context has ended.
  bool readEvents(DataPort& port);
  void onEvent(DataPort& port, std::uint16_t event, std::uint32_t value);
  // Between the slices of a send: why to give it up, or no error.
  base::Error giveUp(const Abandon& abandon);
  // Lets the data sockets act on what their I/O thread told them. A
  // departed receiver's queued frames are released only then, and nothing
  // else may touch a socket while a send waits for room.
  void processCommands() EXCLUDES(sendLock_);
  // Sends parts to the receiver of port, then, when meta is set, its header
  // to the meta subscribers, counting a frame message (frame) into the
  // port's counts. As Send says.
  base::Error sendTo(DataPort& port, const MessageParts& parts, bool frame, bool meta, const Abandon& abandon)
      EXCLUDES(sendLock_);

  const EndpointOptions options_;
  const std::int64_t port_;
  const std::int64_t metaPort_;
  void* context_ = nullptr;
  std::vector<void*> dataSockets_ GUARDED_BY(sendLock_);  // by port index; null until made
  void* metaSocket_ GUARDED_BY(sendLock_) = nullptr;
  void* zap_ = nullptr;                                     // the ZAP handler's REP socket, the watcher's after Bind
  const std::vector<std::unique_ptr<DataPort>> dataPorts_;  // by index
  bool running_ = false;                                    // background tasks started; set once by Bind

  // Every use of dataSockets_ and metaSocket_ after Bind. Taken before the
  // send queue's mutex and the data ports' slots', never after them.
  base::Mutex sendLock_;
  // Set once by Close, under sendLock_; read without a lock by IsReady.
  std::atomic<bool> closed_{false};
  const std::shared_ptr<SendQueue> queue_ = std::make_shared<SendQueue>();

  base::Mutex timeLock_;  // a leaf
  std::optional<std::chrono::steady_clock::time_point> lastSend_ GUARDED_BY(timeLock_);
};

}  // namespace lumrake::streamer
