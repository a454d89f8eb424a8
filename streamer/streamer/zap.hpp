// The data port's door: who may connect to a data socket, and who holds its
// one place. ZeroMQ asks it in every connection's handshake, through its
// authentication protocol (ZAP 1.0): after the ZeroMQ greeting and before
// the handshake completes, ZeroMQ's I/O thread sends a request with the
// socket's ZAP domain and the peer's IP address to the handler bound at
// kZapEndpoint, and lets the connection in only on a "200" answer. A refused
// connection never becomes a peer of the socket, so it never takes a frame;
// the peer's ZeroMQ sees the refusal and tries again later, as it does after
// any failed connection.
//
// A ZAP request names the peer's address but not its connection; the
// socket's monitor tells of the same connections by descriptor. A
// ReceiverSlot joins the two, in the order ZeroMQ's I/O thread produced
// them (see ReceiverSlot).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace lumrake::streamer {

// Where ZeroMQ sends the ZAP requests of every socket of a context.
inline constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";

// An IPv4 or IPv6 address, or a network of them in CIDR form.
class AddressRange {
 public:
  // "192.0.2.7", "10.0.0.0/8", "::1", "2001:db8::/32". Fails with
  //   "<text>" is not an IPv4 or IPv6 address or network (e.g. 10.0.0.0/8)
  //   "<text>": the prefix length must be 0 to 32        (128 for IPv6)
  //   "<text>": bits are set past the prefix length; the network is <network>
  static base::Result<AddressRange> Parse(std::string_view text);

  // Whether peer, an address as ZeroMQ gives it ("127.0.0.1", "::1",
  // "fe80::1%eth0"), lies in the range. An IPv4-mapped IPv6 address
  // ("::ffff:127.0.0.1", a dual-stack socket's IPv4 peer) is its IPv4
  // address; a zone ("%eth0") is not compared. False when peer is not an
  // address.
  bool Contains(std::string_view peer) const;

  // "10.0.0.0/8", or the address alone for a single one ("192.0.2.7", "::1").
  std::string Text() const;

  bool operator==(const AddressRange&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 as IPv4-mapped IPv6 (::ffff:a.b.c.d)
  int prefix_ = 0;                        // leading bits of bytes_ that count
  bool v4_ = false;
};

// The numeric address of the peer of the connected TCP socket fd, as
// ZeroMQ puts it into its ZAP requests ("127.0.0.1", "::1"); "" when it
// cannot be had (the connection has gone).
std::string PeerAddressOf(int fd);

// A ZAP handler's answer about one connection.
struct Admission {
  bool admitted = false;
  std::string reason;  // why not, for the log and the ZAP status text
};

// What a connection's event meant for the place.
enum class SlotChange {
  kNone,
  kReceiverCame,  // a connection let in completed its handshake: it is the receiver
  kReceiverLeft,  // the receiver's connection ended: the place is free
  kLetInEnded,    // a connection let in ended before its handshake completed: the place is free
  kProbeEnded,    // a connection that never completed a handshake ended (a port probe, another protocol)
  kRefusedEnded,  // a refused connection ended
};
std::string_view SlotChangeName(SlotChange change);

// The one place of a data socket, and the connections that compete for it.
//
// The place is reserved when the ZAP handler lets a connection in (Admit),
// so that of two peers whose handshakes run at once only one gets in; it is
// the receiver's once that connection's handshake has completed, and free
// again as soon as that connection ends. While it is reserved or held,
// every other connection is refused; so is, always, one from an address
// outside the allowed ranges (none given: every address is allowed).
//
// The events come from one thread, in the order ZeroMQ's I/O thread
// produced them: the monitor's events that came before a ZAP request are
// fed before Admit. A ZAP request gives the peer's address only, so Admit
// takes it for the newest connection from that address that has not been
// answered yet (a port probe held open from the same host is older). When
// other connections from that address were waiting too (peers connecting at
// the same moment), the choice may be the wrong one, and the events that
// follow set it right: a connection counted as the receiver whose end comes
// right after a failed handshake (HandshakeFailed) was not the receiver,
// nor, while one of those other connections was refused and is still open,
// is one whose end comes first (a refused peer leaves at once, a receiver
// stays). The place then passes to that other connection; at worst it is
// freed as late as that connection's end.
//
// Thread-safe; mutex_ is a leaf.
class ReceiverSlot {
 public:
  static constexpr std::string_view kBusy = "a receiver is connected already";
  static constexpr std::string_view kNotAllowed = "the address is not allowed (-data-allow)";
  static constexpr std::string_view kUnknown = "its connection was not seen; it may try again";

  explicit ReceiverSlot(std::vector<AddressRange> allowed = {});

  // The monitor accepted a TCP connection fd from address (PeerAddressOf;
  // "" when unknown, which matches any address).
  void Accepted(int fd, std::string address) EXCLUDES(mutex_);
  // A ZAP request from address: admitted (and the place reserved) when the
  // address is allowed, the place is free and a connection from there is
  // waiting for its answer; otherwise refused, with kNotAllowed, kBusy or
  // kUnknown.
  Admission Admit(std::string_view address) EXCLUDES(mutex_);
  // The monitor saw a handshake complete: kReceiverCame for the connection
  // let in, kNone when none was (ZeroMQ completes no handshake the handler
  // did not admit).
  SlotChange HandshakeSucceeded() EXCLUDES(mutex_);
  // The monitor saw a handshake fail for lack of a ZeroMQ peer (not a ZAP
  // refusal); its connection's end is the next event.
  void HandshakeFailed() EXCLUDES(mutex_);
  // The monitor saw connection fd end.
  SlotChange Disconnected(int fd) EXCLUDES(mutex_);

  // Receivers connected now: 0 or 1.
  std::int64_t Receivers() const EXCLUDES(mutex_);
  // Connections open now, as the monitor told of them.
  std::size_t Connections() const EXCLUDES(mutex_);

 private:
  enum class Phase { kWaiting, kRefused, kLetIn, kReceiver };
  struct Connection {
    std::uint64_t id = 0;  // in the order accepted
    int fd = -1;
    std::string address;
    Phase phase = Phase::kWaiting;
    // Connections from the same address that were waiting too when this one
    // was let in: the place may belong to one of them.
    std::vector<std::uint64_t> rivals;
  };

  bool allowed(std::string_view address) const;
  bool taken() const REQUIRES(mutex_);
  Connection* find(std::uint64_t id) REQUIRES(mutex_);

  const std::vector<AddressRange> allowed_;
  mutable base::Mutex mutex_;
  std::vector<Connection> connections_ GUARDED_BY(mutex_);  // oldest first
  std::uint64_t nextId_ GUARDED_BY(mutex_) = 0;
  bool failedBefore_ GUARDED_BY(mutex_) = false;  // the last event was HandshakeFailed
};

// The lines that tell of refused connections: at most one per peer address
// every kWindow. The first refusal is told at once; those that follow within
// the window are counted and told together, with their number, once it has
// passed (a refused peer's ZeroMQ tries again ten times a second). At most
// kMaxAddresses addresses are followed at once; refusals from others are
// counted together under "other addresses". Not thread-safe.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{5};
  static constexpr std::size_t kMaxAddresses = 1024;

  // what names the refusing side in the lines ("data port 22001").
  explicit RefusalLog(std::string what) : what_(std::move(what)) {}

  // A connection from address was refused for reason at now: the line to
  // log now, if any ("data port 22001 refused a connection from 127.0.0.1:
  // a receiver is connected already").
  std::optional<std::string> Refused(std::string_view address, std::string_view reason, Clock::time_point now);
  // The lines due at now, for counts whose window has passed ("data port
  // 22001 refused 37 more connections from 127.0.0.1 since the last line:
  // ..."); addresses quiet for a window are forgotten.
  std::vector<std::string> Due(Clock::time_point now);
  // When Due has something to do next; nothing while no address is followed.
  std::optional<Clock::time_point> NextDue() const;

 private:
  struct Entry {
    Clock::time_point lastLine;
    std::int64_t held = 0;  // refusals since lastLine not yet told
    std::string reason;     // of the latest one
  };
  const std::string what_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// Answers one ZAP request waiting on handler (a REP socket bound at
// kZapEndpoint) without waiting for one: reads it, asks decide(domain,
// address) and sends "200", or "400" with the refusal's reason ("500" for a
// request of another ZAP version). Returns false when no request was
// waiting; a ZeroMQ error (ETERM once the context ends) as an error coded
// "zmq".
base::Result<bool> AnswerZapRequest(
    void* handler, const std::function<Admission(std::string_view domain, std::string_view address)>& decide);

}  // namespace lumrake::streamer
