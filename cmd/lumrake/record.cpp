// The record sub-command: a PULL socket on the data port feeding the
// recorder, until enough series ended or a signal asks to stop.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <iostream>
#include <span>
#include <vector>

#include "base/format.hpp"
#include "cmd/lumrake/commands.hpp"
#include "record/recorder.hpp"
#include "streamer/streamer/streamer_zmq.hpp"

namespace lumrake::cmd {

// A recorder can take any place serve deals frames to.
static_assert(record::kMaxReceivers == streamer::kMaxReceivers);

namespace {

// The signal that asked to stop (SIGINT or SIGTERM), 0 while none did.
std::atomic<int> stopSignal{0};

void onStopSignal(int signal) { stopSignal.store(signal); }

// How long a wait for a message lasts before the recorder is told the time.
constexpr int kPollMillis = 200;

// The longest file name the recorder makes for a prefix: "<prefix>_NNNNNN.incomplete.h5".
std::size_t longestName(const std::string& prefix) {
  return prefix.size() + std::string_view("_000000.incomplete.h5").size();
}

// tcp://host:port, host a name, an IPv4 address or a bracketed IPv6 address,
// port 1 to 65535.
bool isTcpAddress(std::string_view address) {
  constexpr std::string_view kScheme = "tcp://";
  if (!address.starts_with(kScheme)) return false;
  address.remove_prefix(kScheme.size());
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.front() == '[' ? host.back() != ']' || host.size() < 3
                          : host.find_first_of("[]:/") != std::string_view::npos) {
    return false;
  }
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

base::Error checkOptions(const RecordOptions& o) {
  if (o.series < 0) return base::Errorf("-series must be 0 or more, not {}", o.series);
  if (o.timeoutSeconds < 0) return base::Errorf("-timeout must be 0 or more seconds, not {}", o.timeoutSeconds);
  if (o.timeoutSeconds > 1'000'000'000) return base::Errorf("-timeout {} is too long", o.timeoutSeconds);
  if (o.flushSeconds < 0) return base::Errorf("-flush-seconds must be 0 or more, not {}", o.flushSeconds);
  if (o.flushSeconds > 1'000'000'000) return base::Errorf("-flush-seconds {} is too long", o.flushSeconds);
  if (o.prefix.empty() || o.prefix.find('/') != std::string::npos) {
    return base::Errorf("-prefix {} must be a non-empty file name without '/'", base::Quote(o.prefix));
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(o.dir, ec)) return base::Errorf("-dir {} is not a folder", base::Quote(o.dir));
  if (::access(o.dir.c_str(), W_OK | X_OK) != 0) return base::Errorf("-dir {} is not writable", base::Quote(o.dir));
  errno = 0;
  const long nameMax = ::pathconf(o.dir.c_str(), _PC_NAME_MAX);
  if (nameMax > 0 && longestName(o.prefix) > static_cast<std::size_t>(nameMax)) {
    return base::Errorf("-prefix {} is too long: file names in -dir {} have at most {} bytes, and it makes names of {}",
                        base::Quote(o.prefix), base::Quote(o.dir), nameMax, longestName(o.prefix));
  }
  const long pathMax = ::pathconf(o.dir.c_str(), _PC_PATH_MAX);
  if (pathMax > 0 && o.dir.size() + 1 + longestName(o.prefix) >= static_cast<std::size_t>(pathMax)) {
    return base::Errorf("-dir {} is too long: paths have fewer than {} bytes", base::Quote(o.dir), pathMax);
  }
  if (!isTcpAddress(o.address)) return base::Errorf("address must be tcp://host:port, not {}", base::Quote(o.address));
  if (o.receivers < 1 || o.receivers > record::kMaxReceivers) {
    return base::Errorf("-receivers must be 1 to {}, not {}", record::kMaxReceivers, o.receivers);
  }
  if (o.receiverIndex < 0 || o.receiverIndex >= o.receivers) {
    return base::Errorf("-receiver-index must be 0 to {} (-receivers {}), not {}", o.receivers - 1, o.receivers,
                        o.receiverIndex);
  }
  if (o.receiverBlock < 1) return base::Errorf("-receiver-block must be 1 or more, not {}", o.receiverBlock);
  if (o.receivers > 1 && o.receiverIndex == 0) return record::CheckMasterFree(o.dir, o.prefix);
  return {};
}

// The socket and its context, closed on every way out.
struct Socket {
  void* context = nullptr;
  void* socket = nullptr;
  ~Socket() {
    if (socket) (void)zmq_close(socket);       // linger 0: nothing to wait for
    if (context) (void)zmq_ctx_term(context);  // only fails on EINTR, at exit
  }
};

// Messages the PULL socket holds at most before the sender has to wait.
constexpr int kReceiveQueueFrames = 16;
// The largest message part taken: a frame of the largest size the recorder
// stores (2^28 Mono32 pixels) with room for compression's overhead; a peer
// that sends a longer one is disconnected by ZeroMQ before it is received
// whole. Headers are bounded lower by the recorder.
constexpr std::int64_t kMaxPartBytes = (std::int64_t{1} << 30) + (std::int64_t{1} << 26);

base::Error zmqError(std::string_view what) { return base::Errorf("{}: {}", what, zmq_strerror(zmq_errno())); }

// The stop signals reach this thread only: the library's threads, started
// while they are blocked, inherit the block.
base::Error connect(const std::string& address, Socket& s) {
  sigset_t stops, previous;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  base::Error err;
  s.context = zmq_ctx_new();
  if (!s.context) {
    err = zmqError("could not start ZeroMQ");
  } else if (!(s.socket = zmq_socket(s.context, ZMQ_PULL))) {
    err = zmqError("could not make a PULL socket");
  } else {
    const int linger = 0;
    (void)zmq_setsockopt(s.socket, ZMQ_LINGER, &linger, sizeof linger);  // only a shorter exit is lost
    // A disk that falls behind holds the sender back (whose own queue is
    // bounded, and which reports what the camera then loses) instead of
    // queueing gigabytes of frames here.
    const int queued = kReceiveQueueFrames;
    const std::int64_t maxPart = kMaxPartBytes;
    if (zmq_setsockopt(s.socket, ZMQ_RCVHWM, &queued, sizeof queued) != 0) {
      err = zmqError("could not bound the receive queue");
    } else if (zmq_setsockopt(s.socket, ZMQ_MAXMSGSIZE, &maxPart, sizeof maxPart) != 0) {
      err = zmqError("could not bound the message size");
    } else if (zmq_connect(s.socket, address.c_str()) != 0) {
      err = zmqError(fmt::format("could not connect to {}", address));
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return err;
}

void installStopHandlers() {
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: the wait returns at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// The parts of one message, received without copying. The messages are
// kept between calls, so receiving allocates nothing of its own.
class Parts {
 public:
  ~Parts() { release(); }

  // Receives the rest of a message whose first part is ready.
  base::Error receive(void* socket) {
    release();
    for (bool more = true; more;) {
      zmq_msg_t& msg = messages_.emplace_back();
      zmq_msg_init(&msg);
      int received;
      // The message is complete when its first part is ready: a signal
      // only interrupts the call, never a wait.
      while ((received = zmq_msg_recv(&msg, socket, 0)) < 0 && zmq_errno() == EINTR) {
      }
      if (received < 0) return zmqError("could not receive");
      more = zmq_msg_more(&msg) != 0;
    }
    for (zmq_msg_t& msg : messages_) {
      spans_.emplace_back(static_cast<const std::uint8_t*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    }
    return {};
  }

  std::span<const std::span<const std::uint8_t>> spans() const { return spans_; }

 private:
  void release() {
    for (zmq_msg_t& msg : messages_) (void)zmq_msg_close(&msg);  // cannot fail on an initialised message
    messages_.clear();
    spans_.clear();
  }

  std::deque<zmq_msg_t> messages_;  // a deque never moves its elements
  std::vector<std::span<const std::uint8_t>> spans_;
};

}  // namespace

base::Error record(const RecordOptions& options) {
  if (auto err = checkOptions(options)) return err;
  Socket s;
  if (auto err = connect(options.address, s)) return err;
  installStopHandlers();

  record::RecorderOptions recorderOptions;
  recorderOptions.dir = options.dir;
  recorderOptions.prefix = options.prefix;
  recorderOptions.timeout = std::chrono::seconds(options.timeoutSeconds);
  recorderOptions.flushInterval = std::chrono::seconds(options.flushSeconds);
  recorderOptions.summaries = !options.quiet;
  recorderOptions.progress = !options.quiet && ::isatty(STDERR_FILENO) == 1;
  recorderOptions.place = record::ReceiverPlace{options.receiverIndex, options.receivers, options.receiverBlock};
  record::Recorder recorder(recorderOptions, std::cout, std::cerr);
  if (!options.quiet && options.receivers == 1) {
    std::cerr << fmt::format("recording {} into {}/{}_NNNNNN.h5", options.address, options.dir, options.prefix)
              << std::endl;
  } else if (!options.quiet) {
    std::cerr << fmt::format("recording {} into {}/{}_NNNNNN_{}.h5 as receiver {} of {} in blocks of {}{}",
                             options.address, options.dir, options.prefix, options.receiverIndex, options.receiverIndex,
                             options.receivers, options.receiverBlock,
                             options.receiverIndex == 0 ? fmt::format(", the master {}_NNNNNN.h5", options.prefix)
                                                        : std::string())
              << std::endl;
  }

  // A series whose file failed was reported by the recorder, which is ready
  // for the next one; with a number of series to record, it ends the run.
  auto failed = [&](base::Error err) -> base::Error {
    if (options.series > 0) return err;
    return {};
  };
  Parts parts;
  zmq_pollitem_t items[1] = {{s.socket, 0, ZMQ_POLLIN, 0}};
  for (;;) {
    if (int signal = stopSignal.load()) {
      if (auto err = recorder.CutShort(fmt::format("stopped by {}", signal == SIGINT ? "SIGINT" : "SIGTERM"))) {
        return err;
      }
      break;
    }
    if (options.series > 0 && recorder.seriesEnded() >= options.series) break;
    const int ready = zmq_poll(items, 1, kPollMillis);
    if (ready < 0) {
      if (zmq_errno() == EINTR) continue;
      return zmqError("could not wait for messages");
    }
    if (ready == 0) {
      if (auto err = recorder.Tick(record::Clock::now())) {
        if (auto stop = failed(std::move(err))) return stop;
      }
      continue;
    }
    if (auto err = parts.receive(s.socket)) return err;
    if (auto err = recorder.Handle(parts.spans(), record::Clock::now())) {
      if (auto stop = failed(std::move(err))) return stop;
    }
  }
  if (recorder.seriesIncomplete() > 0) {
    return base::Errorf("{} of {} series incomplete", recorder.seriesIncomplete(), recorder.seriesEnded());
  }
  return {};
}

}  // namespace lumrake::cmd
