#include "streamer/streamer/streamer_zmq.hpp"

#include <fmt/ranges.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log.hpp"

namespace lumrake::streamer {

namespace {

constexpr const char* kMonitorAddress = "inproc://monitor-push";

// The last ZeroMQ failure, with zmq_strerror's text; coded so that callers
// can recognise a particular errno with base::Is.
base::Error zmqError() {
  const int code = zmq_errno();
  return base::Error::Coded("zmq", code, zmq_strerror(code));
}

// Repeats a ZeroMQ call for as long as a signal interrupts it. Failure is -1
// for calls returning a number and null for calls returning a handle.
template <typename F>
auto retryEintr(F call) {
  for (;;) {
    auto result = call();
    bool failed;
    if constexpr (std::is_pointer_v<decltype(result)>) {
      failed = result == nullptr;
    } else {
      failed = result == -1;
    }
    if (!failed || zmq_errno() != EINTR) return result;
  }
}

// libzmq truncates a port number it cannot use ("tcp://*:70000" listens on
// 4464), so out-of-range ports are refused before it sees them.
base::Error bindSocket(void* socket, const std::string& address, std::int64_t port) {
  if (port < 0 || port > 65535) return base::Errorf("invalid port {}", port);
  if (retryEintr([&] { return zmq_bind(socket, address.c_str()); }) == -1) return zmqError();
  return {};
}

// Sends the data part of a message without copying it; *sent gets the bytes
// ZeroMQ reports. flight owns the part's room in the send queue and passes
// to ZeroMQ with the part. An empty part needs no flight.
template <typename Flight>
int sendData(void* socket, const base::SharedBytes& data, std::unique_ptr<Flight>& flight, int flags) {
  zmq_msg_t msg;
  if (data.empty()) {
    zmq_msg_init(&msg);
  } else {
    Flight* hint = flight.get();
    if (zmq_msg_init_data(&msg, const_cast<std::uint8_t*>(data.data()), data.size(), Flight::Released, hint) != 0) {
      return -1;  // flight still ours
    }
    (void)flight.release();  // owned by the message now; released through releaseData
  }
  const int n = zmq_msg_send(&msg, socket, flags);
  if (n == -1) {
    const int code = zmq_errno();
    zmq_msg_close(&msg);  // still ours after a failed send; closing it gives the room back
    errno = code;
  }
  return n;
}

base::Error sendBytes(void* socket, const void* bytes, std::size_t size, int flags, std::int64_t* sent) {
  const int n = retryEintr([&] { return zmq_send(socket, bytes, size, flags); });
  if (n == -1) return zmqError();
  *sent = n;
  return {};
}

base::Error shortCount(std::int64_t expected, std::int64_t got) {
  return base::Errorf("zmq socket didnt send all bytes, expected {}, got {}", expected, got);
}

}  // namespace

// A data part in ZeroMQ's hands: keeps the bytes alive and, when ZeroMQ
// lets go of them (sent, dropped with a departed receiver, or a failed send),
// gives their room in the send queue back. Records are reused through the
// queue's spares, so a steady stream does not allocate one per frame.
struct StreamerZmq::InFlight {
  base::SharedBytes data;
  std::shared_ptr<SendQueue> queue;

  // A record for data from queue's spares (new while there are none).
  static std::unique_ptr<InFlight> Take(const std::shared_ptr<SendQueue>& queue, base::SharedBytes data) {
    std::unique_ptr<InFlight> f;
    {
      base::MutexLock guard(queue->mutex);
      if (!queue->spares.empty()) {
        f.reset(queue->spares.back());
        queue->spares.pop_back();
      }
    }
    if (!f) f = std::make_unique<InFlight>();
    f->data = std::move(data);
    f->queue = queue;
    return f;
  }

  // Gives the room back and parks the record among the spares. The data
  // and the queue are let go after the queue's lock: the last reference to
  // either may free it.
  static void Return(std::unique_ptr<InFlight> f) {
    base::SharedBytes data = std::move(f->data);
    std::shared_ptr<SendQueue> queue = std::move(f->queue);
    queue->Release(static_cast<std::int64_t>(data.size()), f.release());
  }

  // ZeroMQ's free callback.
  static void Released(void* /*data*/, void* hint) { Return(std::unique_ptr<InFlight>(static_cast<InFlight*>(hint))); }
};

// The first data port keeps the names of an endpoint of one data port.
StreamerZmq::DataPort::DataPort(std::int64_t i, std::int64_t number, bool several, std::vector<AddressRange> allowed)
    : index(i),
      port(number),
      name(several ? fmt::format("data port {}", number) : std::string("the data port")),
      domain(i == 0 ? std::string("lumrake") : fmt::format("lumrake.{}", i)),
      monitorAddress(i == 0 ? std::string(kMonitorAddress) : fmt::format("{}.{}", kMonitorAddress, i)),
      slot(std::move(allowed)),
      refusals(fmt::format("data port {}", number)) {}

std::vector<std::unique_ptr<StreamerZmq::DataPort>> StreamerZmq::makeDataPorts(std::int64_t port,
                                                                               const EndpointOptions& options) {
  std::vector<std::unique_ptr<DataPort>> ports;
  if (options.receivers < 1 || options.receivers > kMaxReceivers) return ports;
  for (std::int64_t i = 0; i < options.receivers; ++i) {
    ports.push_back(std::make_unique<DataPort>(i, port + i, options.receivers > 1, options.dataAllow));
  }
  return ports;
}

StreamerZmq::StreamerZmq(std::int64_t port, std::int64_t metaPort, EndpointOptions options)
    : options_(std::move(options)), port_(port), metaPort_(metaPort), dataPorts_(makeDataPorts(port, options_)) {}

// Alone with the endpoint: a bound endpoint is never destroyed.
StreamerZmq::~StreamerZmq() NO_THREAD_SAFETY_ANALYSIS {
  if (running_) return;  // unreachable: the tasks own a running endpoint
  std::vector<void*> sockets{zap_, metaSocket_};
  for (const auto& port : dataPorts_) sockets.push_back(port->monitor);
  sockets.insert(sockets.end(), dataSockets_.begin(), dataSockets_.end());
  for (void* socket : sockets) {
    if (socket != nullptr) zmq_close(socket);
  }
  if (context_ != nullptr) retryEintr([&] { return zmq_ctx_term(context_); });
}

// The sockets are made before any other thread can use them: the tasks
// start at the end, and Send and Close follow a successful Bind.
base::Error StreamerZmq::Bind() NO_THREAD_SAFETY_ANALYSIS {
  if (options_.receivers < 1 || options_.receivers > kMaxReceivers) {
    return base::Errorf("invalid number of receivers {}: must be 1 to {}", options_.receivers, kMaxReceivers);
  }
  if (options_.receiverBlock < 1) {
    return base::Errorf("invalid receiver block {}: must be at least 1", options_.receiverBlock);
  }
  const bool v6Host = options_.listenAddress.find(':') != std::string::npos;
  const std::string host = options_.listenAddress.empty() ? "*"
                           : v6Host                       ? "[" + options_.listenAddress + "]"
                                                          : options_.listenAddress;
  const std::string metaAddress = fmt::format("tcp://{}:{}", host, metaPort_);
  // ZeroMQ binds IPv6 addresses only when told to.
  const int ipv6 = v6Host ? 1 : 0;

  context_ = retryEintr([] { return zmq_ctx_new(); });
  if (context_ == nullptr) return base::Wrapf(zmqError(), "could not create new main context");

  // The handler is there before the first connection: a handshake that
  // found none would go on without asking.
  zap_ = retryEintr([&] { return zmq_socket(context_, ZMQ_REP); });
  if (zap_ == nullptr || retryEintr([&] { return zmq_bind(zap_, kZapEndpoint); }) == -1) {
    return base::Wrapf(zmqError(), "could not start the ZAP handler on {}", kZapEndpoint);
  }

  dataSockets_.assign(dataPorts_.size(), nullptr);
  for (const auto& port : dataPorts_) {
    void*& dataSocket = dataSockets_[static_cast<std::size_t>(port->index)];
    const std::string dataAddress = fmt::format("tcp://{}:{}", host, port->port);
    dataSocket = retryEintr([&] { return zmq_socket(context_, ZMQ_PUSH); });
    if (dataSocket == nullptr) return base::Wrapf(zmqError(), "could not create new data socket");
    if (ipv6 != 0 && zmq_setsockopt(dataSocket, ZMQ_IPV6, &ipv6, sizeof ipv6) == -1) {
      return base::Wrapf(zmqError(), "could not bind to data socket for publishing on {}", dataAddress);
    }
    // The queue is bounded by its bytes (sendQueueBytes), not by a count of
    // messages: ZeroMQ's own limit of 1000 would hold gigabytes of full frames.
    const int unlimited = 0;
    if (zmq_setsockopt(dataSocket, ZMQ_SNDHWM, &unlimited, sizeof unlimited) == -1) {
      return base::Wrapf(zmqError(), "could not create new data socket");
    }
    // With a ZAP domain set, every handshake asks the ZAP handler (watch),
    // which lets one receiver in at a time; and libzmq refuses peers of the
    // protocol's versions 1.0 and 2.0 (libzmq before 4.0), whose "handshake"
    // any bytes pass and which could not be asked. Each data socket has a
    // domain of its own, so that a request names the port it is for.
    const std::string& domain = port->domain;
    if (zmq_setsockopt(dataSocket, ZMQ_ZAP_DOMAIN, domain.data(), domain.size()) == -1) {
      return base::Wrapf(zmqError(), "could not create new data socket");
    }
    // A receiver whose host died says nothing: without heartbeats its
    // connection, and with it the data port's one place, would stay until
    // TCP gave up on it.
    for (auto [option, value] :
         {std::pair{ZMQ_HEARTBEAT_IVL, kPeerHeartbeat}, std::pair{ZMQ_HEARTBEAT_TIMEOUT, kPeerTimeout},
          std::pair{ZMQ_HEARTBEAT_TTL, kPeerTtl}}) {
      const int ms = static_cast<int>(value.count());
      if (zmq_setsockopt(dataSocket, option, &ms, sizeof ms) == -1) {
        return base::Wrapf(zmqError(), "could not create new data socket");
      }
    }
    if (base::Error err = bindSocket(dataSocket, dataAddress, port->port)) {
      return base::Wrapf(err, "could not bind to data socket for publishing on {}", dataAddress);
    }
    LOG("streamer data socket bound to {}", dataAddress);
  }

  metaSocket_ = retryEintr([&] { return zmq_socket(context_, ZMQ_PUB); });
  if (metaSocket_ == nullptr) return base::Wrapf(zmqError(), "could not create new meta socket");
  if (ipv6 != 0 && zmq_setsockopt(metaSocket_, ZMQ_IPV6, &ipv6, sizeof ipv6) == -1) {
    return base::Wrapf(zmqError(), "could not connect to meta socket for publishing on {}", metaAddress);
  }
  if (base::Error err = bindSocket(metaSocket_, metaAddress, metaPort_)) {
    return base::Wrapf(err, "could not connect to meta socket for publishing on {}", metaAddress);
  }
  LOG("streamer meta socket bound to {}", metaAddress);

  for (const auto& owned : dataPorts_) {
    void* const data = dataSockets_[static_cast<std::size_t>(owned->index)];  // the lambda is analysed apart from Bind
    DataPort& port = *owned;
    if (retryEintr([&] { return zmq_socket_monitor(data, port.monitorAddress.c_str(), ZMQ_EVENT_ALL); }) == -1) {
      return base::Wrapf(zmqError(), "could not setup monitor callback adress");
    }
    port.monitor = retryEintr([&] { return zmq_socket(context_, ZMQ_PAIR); });
    if (port.monitor == nullptr) return base::Wrapf(zmqError(), "could not create monitor socket");
    if (retryEintr([&] { return zmq_connect(port.monitor, port.monitorAddress.c_str()); }) == -1) {
      base::Fatal(fmt::format("{}", base::Wrapf(zmqError(), "streamer could not connect monitor socket to target")));
    }
    LOG("streamer monitor connected to {}", port.monitorAddress);
  }
  if (!options_.dataAllow.empty()) {
    std::vector<std::string> ranges;
    for (const AddressRange& r : options_.dataAllow) ranges.push_back(r.Text());
    if (dataPorts_.size() == 1) {
      LOG("data port {} lets in receivers from {} only", port_, fmt::join(ranges, ", "));
    } else {
      LOG("data ports {} to {} let in receivers from {} only", port_, dataPorts_.back()->port, fmt::join(ranges, ", "));
    }
  }

  // The tasks hold the endpoint (and their start signals) for as long as
  // they run, which is until the process ends.
  running_ = true;
  auto self = shared_from_this();
  auto watcherStarted = std::make_shared<base::OneShot>();
  std::thread([self, watcherStarted] { self->watch(watcherStarted.get()); }).detach();
  watcherStarted->Wait();

  if (options_.heartbeater) {
    auto heartbeatStarted = std::make_shared<base::OneShot>();
    std::thread([self, beater = options_.heartbeater, heartbeatStarted] {
      beater->Start(*self, heartbeatStarted.get());
    }).detach();
    heartbeatStarted->Wait();
  }
  return {};
}

void StreamerZmq::watch(base::OneShot* started) {
  started->Fire();
  bool ended = false;  // the context has ended
  // Every monitor's waiting events; false once the context has ended.
  auto readAll = [&] {
    for (const auto& port : dataPorts_) {
      if (!readEvents(*port)) return false;
    }
    return true;
  };
  auto decide = [&](std::string_view domain, std::string_view address) {
    // The monitors' events that came before this request first: ZeroMQ's
    // I/O thread published them before it sent the request, so they are
    // there now, the acceptance of this request's connection among them.
    if (!readAll()) {
      ended = true;
      return Admission{.admitted = false, .reason = "the endpoint is closing"};
    }
    auto it = std::find_if(dataPorts_.begin(), dataPorts_.end(), [&](const auto& p) { return p->domain == domain; });
    if (it == dataPorts_.end()) return Admission{.admitted = false, .reason = "unknown ZAP domain"};
    DataPort& port = **it;
    Admission admission = port.slot.Admit(address);
    if (!admission.admitted) {
      if (auto line = port.refusals.Refused(address, admission.reason, RefusalLog::Clock::now())) LOG("{}", *line);
    }
    return admission;
  };
  std::vector<zmq_pollitem_t> items;
  while (!ended) {
    items.assign(1, zmq_pollitem_t{zap_, 0, ZMQ_POLLIN, 0});
    for (const auto& port : dataPorts_) items.push_back({port->monitor, 0, ZMQ_POLLIN, 0});
    long timeout = -1;  // until something comes, while no refusal waits to be told
    for (const auto& port : dataPorts_) {
      if (auto due = port->refusals.NextDue()) {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - RefusalLog::Clock::now());
        const long ms = std::max<long>(0, static_cast<long>(wait.count()));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
    }
    if (zmq_poll(items.data(), static_cast<int>(items.size()), timeout) == -1) {
      if (zmq_errno() == EINTR) continue;
      if (zmq_errno() == ETERM) break;  // Close ends the context
      base::Fatal(fmt::format("the data port's watcher failed to poll: {}", zmqError()));
    }
    if (!readAll()) break;
    for (;;) {
      base::Result<bool> answered = AnswerZapRequest(zap_, decide);
      if (!answered) {
        if (answered.error().code() == ETERM) {
          ended = true;
          break;
        }
        base::Fatal(fmt::format("the ZAP handler failed: {}", answered.error()));
      }
      if (!*answered) break;
    }
    for (const auto& port : dataPorts_) {
      for (const std::string& line : port->refusals.Due(RefusalLog::Clock::now())) LOG("{}", line);
    }
  }
  for (const auto& port : dataPorts_) zmq_close(port->monitor);
  zmq_close(zap_);
}

bool StreamerZmq::readEvents(DataPort& port) {
  for (;;) {
    // An event is two frames: a 16-bit event number and a 32-bit value (the
    // descriptor for connection events), then the endpoint's address.
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    std::uint16_t event = 0;
    std::uint32_t value = 0;
    bool first = true;
    do {
      if (zmq_msg_recv(&frame, port.monitor, first ? ZMQ_DONTWAIT : 0) == -1) {
        const int code = zmq_errno();
        zmq_msg_close(&frame);
        if (code == ETERM) return false;
        if (first && (code == EAGAIN || code == EINTR)) return true;
        if (code == EINTR) continue;
        errno = code;
        base::Fatal(fmt::format("monitoring socket failed to receive event: {}", zmqError()));
      }
      if (first && zmq_msg_size(&frame) >= sizeof event + sizeof value) {
        std::memcpy(&event, zmq_msg_data(&frame), sizeof event);
        std::memcpy(&value, static_cast<const char*>(zmq_msg_data(&frame)) + sizeof event, sizeof value);
      }
      first = false;
    } while (zmq_msg_more(&frame));
    zmq_msg_close(&frame);
    onEvent(port, event, value);
  }
}

void StreamerZmq::onEvent(DataPort& port, std::uint16_t event, std::uint32_t value) {
  const int fd = static_cast<int>(value);
  switch (event) {
    case ZMQ_EVENT_ACCEPTED:
      port.slot.Accepted(fd, PeerAddressOf(fd));
      return;
    case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
      if (port.slot.HandshakeSucceeded() == SlotChange::kReceiverCame) {
        if (dataPorts_.size() == 1) {
          LOG("receiver connected");
        } else {
          LOG("receiver connected to {}", port.name);
        }
        port.framesAtConnect = port.framesSent.load();
      }
      return;
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
      // Not a refusal (that is ZMQ_EVENT_HANDSHAKE_FAILED_AUTH, logged when
      // it was decided): the connection's end is the next event.
      port.slot.HandshakeFailed();
      return;
    case ZMQ_EVENT_DISCONNECTED:
      break;
    default:
      return;
  }
  switch (port.slot.Disconnected(fd)) {
    case SlotChange::kReceiverLeft: {
      if (dataPorts_.size() == 1) {
        LOG("receiver disconneced");
      } else {
        LOG("receiver disconnected from {}", port.name);
      }
      const std::int64_t frames = port.framesSent.load() - port.framesAtConnect;
      std::int64_t queued;
      {
        base::MutexLock guard(queue_->mutex);
        queued = queue_->bytes;
      }
      LOG("receiver left after {} frames had been handed to ZeroMQ since it connected; {} bytes were still queued",
          frames, queued);
      return;
    }
    case SlotChange::kLetInEnded:
      LOG("a connection to {} that was let in ended before its ZeroMQ handshake completed; its place is free again",
          port.name);
      return;
    case SlotChange::kProbeEnded:
      LOG("a connection to {} ended without a ZeroMQ handshake; not a receiver", port.name);
      return;
    case SlotChange::kNone:
    case SlotChange::kReceiverCame:
    case SlotChange::kRefusedEnded:  // told when it was refused
      return;
  }
}

bool StreamerZmq::SendQueue::Reserve(std::int64_t size, std::int64_t limit, std::chrono::milliseconds timeout) {
  base::UniqueLock guard(mutex);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool fits = bytes == 0 || bytes + size <= limit;
  while (!fits) {
    const bool timedOut = room.wait_until(guard.Native(), deadline) == std::cv_status::timeout;
    fits = bytes == 0 || bytes + size <= limit;
    if (timedOut) break;
  }
  if (fits) {
    bytes += size;
    ++inFlight;
  }
  return fits;
}

void StreamerZmq::SendQueue::Release(std::int64_t size, InFlight* spare) {
  base::MutexLock guard(mutex);
  bytes -= size;
  --inFlight;
  // Grows to the most frames in flight at once, then stays.
  if (spare != nullptr) {
    try {
      spares.push_back(spare);
    } catch (const std::bad_alloc&) {
      delete spare;  // only a record fewer to reuse
    }
  }
  room.notify_all();
}

StreamerZmq::SendQueue::~SendQueue() NO_THREAD_SAFETY_ANALYSIS {
  for (InFlight* f : spares) delete f;
}

std::int64_t StreamerZmq::Receivers() {
  std::int64_t receivers = 0;
  for (const auto& port : dataPorts_) receivers += port->slot.Receivers();
  return receivers;
}

std::vector<ReceiverStats> StreamerZmq::ReceiverStatistics() {
  std::vector<ReceiverStats> out;
  out.reserve(dataPorts_.size());
  for (const auto& port : dataPorts_) {
    out.push_back({.index = port->index,
                   .port = port->port,
                   .connected = port->slot.Receivers() > 0,
                   .framesSent = port->framesSent.load(),
                   .bytesSent = port->bytesSent.load()});
  }
  return out;
}

std::int64_t StreamerZmq::QueuedBytes() {
  base::MutexLock guard(queue_->mutex);
  return queue_->bytes;
}

SendQueueNow StreamerZmq::QueueNow() {
  base::MutexLock guard(queue_->mutex);
  return {queue_->inFlight, queue_->bytes};
}

base::Error StreamerZmq::IsReady() {
  if (closed_.load()) return base::Error::New("endpoint closed");
  if (dataPorts_.size() == 1) {
    const std::int64_t receivers = dataPorts_[0]->slot.Receivers();
    if (receivers == 1) return {};
    return NotOneReceiver(receivers);
  }
  if (dataPorts_.empty()) return base::Error::New("endpoint has no data port");
  std::vector<std::int64_t> missing;
  for (const auto& port : dataPorts_) {
    if (port->slot.Receivers() != 1) missing.push_back(port->port);
  }
  if (missing.empty()) return {};
  return MissingReceivers(missing, static_cast<std::int64_t>(dataPorts_.size()));
}

void StreamerZmq::processCommands() {
  base::MutexLock guard(sendLock_);
  for (void* socket : dataSockets_) {
    if (socket == nullptr) continue;
    int events = 0;
    std::size_t size = sizeof events;
    // Asked only for its side effect; a failure here would show at the next send.
    (void)zmq_getsockopt(socket, ZMQ_EVENTS, &events, &size);
  }
}

base::Error StreamerZmq::giveUp(const Abandon& abandon) {
  if (abandon && abandon()) return ErrSendAbandoned;
  if (base::Error err = IsReady()) return base::Wrapf(err, "zmq socket cannot deliver message");
  return {};
}

base::Error StreamerZmq::Send(const Message& message, const Abandon& abandon) {
  base::Error notReady = IsReady();
  const Fanout fanout = Placement();
  if (notReady && (fanout.receivers == 1 || message.FrameRecord() != nullptr)) {
    return base::Wrapf(notReady, "zmq socket cannot deliver message");
  }
  if (const Frame* frame = message.FrameRecord()) {
    const std::int64_t index = ReceiverOf(frame->frameNumber, fanout);
    auto parts = fanout.receivers == 1 ? message.MultiPart() : message.PartsFor(Place{index, fanout});
    if (!parts) return parts.error();
    if (base::Error err = sendTo(*dataPorts_[static_cast<std::size_t>(index)], *parts, true, true, abandon)) {
      return err;
    }
  } else {
    // A message for all goes to every data port in turn, and to the meta
    // subscribers with the first. While some ports have lost their receiver
    // (the end of a series that failed for it), the receivers still there
    // get it all the same, without waiting, so that they hear of the end;
    // the readiness error then names the others.
    bool metaSent = false;
    for (const auto& port : dataPorts_) {
      if (notReady && port->slot.Receivers() != 1) continue;
      auto parts = fanout.receivers == 1 ? message.MultiPart() : message.PartsFor(Place{port->index, fanout});
      if (!parts) return parts.error();
      base::Error err = sendTo(*port, *parts, false, !metaSent, notReady ? Abandon() : abandon);
      metaSent = true;
      if (err && !notReady) return err;  // with notReady, best effort: its error is the one returned
    }
    if (notReady) return base::Wrapf(notReady, "zmq socket cannot deliver message");
  }
  base::MutexLock guard(timeLock_);
  lastSend_ = std::chrono::steady_clock::now();
  return {};
}

base::Error StreamerZmq::sendTo(DataPort& port, const MessageParts& parts, bool frame, bool meta,
                                const Abandon& abandon) {
  const std::string& header = parts.header;
  const auto dataLength = static_cast<std::int64_t>(parts.data.size());
  const auto index = static_cast<std::size_t>(port.index);

  // Room for the data part first, so that a full queue holds the sender
  // back, not the process's memory.
  std::unique_ptr<InFlight> flight;
  // A flight still here when sendTo returns never reached ZeroMQ: its room goes back.
  struct GiveBack {
    std::unique_ptr<InFlight>& flight;
    ~GiveBack() {
      if (flight) InFlight::Return(std::move(flight));
    }
  } giveBack{flight};
  if (dataLength > 0) {
    while (!queue_->Reserve(dataLength, options_.sendQueueBytes, kSendSlice)) {
      if (base::Error err = giveUp(abandon)) return err;
      processCommands();
    }
    flight = InFlight::Take(queue_, parts.data);
  }

  base::MutexLock guard(sendLock_);
  if (closed_.load()) return base::Error::New("zmq socket cannot deliver message: endpoint closed");
  void* const dataSocket = dataSockets_[index];
  // The header goes out only when the socket can take it now; until then
  // the message is not begun and can still be given up. Once the header
  // is in, the data part follows at once: the queue of a connected peer
  // has no message limit, and a departed peer's rest is dropped by ZeroMQ.
  int headerSent;
  for (;;) {
    headerSent = zmq_send(dataSocket, header.data(), header.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT);
    if (headerSent != -1) break;
    if (zmq_errno() == EINTR) continue;
    if (zmq_errno() != EAGAIN) return zmqError();
    zmq_pollitem_t item{dataSocket, 0, ZMQ_POLLOUT, 0};
    if (zmq_poll(&item, 1, kSendSlice.count()) == -1 && zmq_errno() != EINTR) return zmqError();
    if (base::Error err = giveUp(abandon)) return err;
  }
  int dataSent;
  for (;;) {
    dataSent = sendData(dataSocket, parts.data, flight, ZMQ_DONTWAIT);
    if (dataSent != -1) break;
    if (zmq_errno() != EAGAIN && zmq_errno() != EINTR) return zmqError();
    // Not expected (see above); bounded by the receiver's presence all the same.
    if (base::Error err = giveUp({})) return err;
    if (dataLength > 0) {
      while (!queue_->Reserve(dataLength, options_.sendQueueBytes, kSendSlice)) {
        if (base::Error err = giveUp({})) return err;
      }
      flight = InFlight::Take(queue_, parts.data);
    }
  }
  if (frame) port.framesSent.fetch_add(1);
  port.bytesSent.fetch_add(dataLength);
  const std::int64_t expected = static_cast<std::int64_t>(header.size()) + dataLength;
  if (headerSent + dataSent != expected) return shortCount(expected, headerSent + dataSent);
  if (!meta) return {};

  // The subscribers get the header of every delivered message, followed
  // by an empty frame so that both streams have the same shape.
  std::int64_t metaSent = 0;
  std::int64_t emptySent = 0;
  if (base::Error err = sendBytes(metaSocket_, header.data(), header.size(), ZMQ_SNDMORE, &metaSent)) return err;
  if (base::Error err = sendBytes(metaSocket_, nullptr, 0, 0, &emptySent)) return err;
  if (metaSent + emptySent != static_cast<std::int64_t>(header.size())) {
    return shortCount(static_cast<std::int64_t>(header.size()), metaSent + emptySent);
  }
  return {};
}

base::Error StreamerZmq::Close(std::chrono::milliseconds linger) {
  {
    base::MutexLock guard(sendLock_);
    if (closed_.load() || context_ == nullptr) return {};
    closed_.store(true);
    const int lingerMs = static_cast<int>(linger.count());
    std::vector<void*> sockets = dataSockets_;
    sockets.push_back(metaSocket_);
    for (void* socket : sockets) {
      if (socket == nullptr) continue;
      // Without the bound the socket still closes, only waiting longer for a slow receiver.
      (void)zmq_setsockopt(socket, ZMQ_LINGER, &lingerMs, sizeof lingerMs);
      zmq_close(socket);
    }
    dataSockets_.assign(dataSockets_.size(), nullptr);
    metaSocket_ = nullptr;
  }
  // Returns once the closed sockets have sent what they hold (or linger has
  // passed) and the watcher has closed its sockets.
  if (retryEintr([&] { return zmq_ctx_term(context_); }) == -1) {
    return base::Wrapf(zmqError(), "could not close the stream endpoint");
  }
  return {};
}

std::chrono::nanoseconds StreamerZmq::TimeSinceLastSend() {
  base::MutexLock guard(timeLock_);
  if (!lastSend_) return std::chrono::nanoseconds::max();
  return std::chrono::steady_clock::now() - *lastSend_;
}

}  // namespace lumrake::streamer
