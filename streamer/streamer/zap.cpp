/*
 * Turns peer addresses and connection events into one decision: who may hold a data socket's
 * single place. Addresses of both families are reduced to the same 16 bytes, so a range test is a
 * comparison of leading bits. ReceiverSlot keeps a list that Accepted fills, Admit and
 * HandshakeSucceeded move through phases, and Disconnected empties, so its answers depend on the
 * order of those calls. RefusalLog thins out repeated log lines by the time its caller passes in.
 * AnswerZapRequest does the socket exchange and leaves the decision to its callback.
 */
#include "streamer/streamer/zap.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/format.hpp"

namespace lumrake::streamer {

namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

// With these bytes in front, an IPv4 range also matches a peer reported as ::ffff:a.b.c.d. They
// are the 96 bits added to and taken from IPv4 prefix lengths below.
constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The 16 bytes of an IPv4 or IPv6 address, IPv4 as IPv4-mapped IPv6, and
// whether it was written as IPv4; nothing for text that is not an address.
std::optional<std::pair<Bytes16, bool>> parseAddress(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating zero, so text of that length is already too long for
  // an address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a zero-terminated string, which a string_view does not promise.
  const std::string s(text);
  Bytes16 bytes{};
  if (s.find(':') == std::string::npos) {
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) != 1) return std::nullopt;
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
    // inet_pton writes network byte order, so the most significant byte comes first, as the bit
    // comparisons need.
    std::memcpy(bytes.data() + 12, &v4, 4);
    return std::pair{bytes, true};
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  std::memcpy(bytes.data(), &v6, 16);
  return std::pair{bytes, false};
}

bool samePrefix(const Bytes16& a, const Bytes16& b, int bits) {
  const int whole = bits / 8;
  if (!std::equal(a.begin(), a.begin() + whole, b.begin())) return false;
  // This return also keeps the code below from reading a seventeenth byte when bits is 128.
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits % 8));
  return (a[static_cast<std::size_t>(whole)] & mask) == (b[static_cast<std::size_t>(whole)] & mask);
}

std::string formatAddress(const Bytes16& bytes, bool v4) {
  char text[INET6_ADDRSTRLEN] = {};
  if (v4) {
    inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  return text;
}

}  // namespace

base::Result<AddressRange> AddressRange::Parse(std::string_view text) {
  auto notAnAddress = [&] {
    return base::Fail(
        base::Errorf("{} is not an IPv4 or IPv6 address or network (e.g. 10.0.0.0/8)", base::Quote(text)));
  };
  const std::size_t slash = text.find('/');
  auto parsed = parseAddress(text.substr(0, slash));
  if (!parsed) return notAnAddress();
  AddressRange range;
  range.bytes_ = parsed->first;
  range.v4_ = parsed->second;
  const int bits = range.v4_ ? 32 : 128;
  int length = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // Three digits at most keep the sum below from overflowing, and the digit test rejects signs
    // and spaces.
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return notAnAddress();
    }
    length = 0;
    for (char c : digits) length = length * 10 + (c - '0');
    if (length > bits) {
      return base::Fail(base::Errorf("{}: the prefix length must be 0 to {}", base::Quote(text), bits));
    }
  }
  range.prefix_ = (range.v4_ ? 96 : 0) + length;
  Bytes16 network{};
  for (int i = 0; i < range.prefix_; ++i) {
    const auto byte = static_cast<std::size_t>(i / 8);
    network[byte] = static_cast<std::uint8_t>(network[byte] | (range.bytes_[byte] & (0x80 >> (i % 8))));
  }
  if (network != range.bytes_) {
    // Must come before Text(), so that the message names the corrected network.
    range.bytes_ = network;
    return base::Fail(
        base::Errorf("{}: bits are set past the prefix length; the network is {}", base::Quote(text), range.Text()));
  }
  return range;
}

bool AddressRange::Contains(std::string_view peer) const {
  peer = peer.substr(0, peer.find('%'));  // a zone ("fe80::1%eth0") is not part of the address
  auto parsed = parseAddress(peer);
  return parsed && samePrefix(parsed->first, bytes_, prefix_);
}

std::string AddressRange::Text() const {
  const int length = prefix_ - (v4_ ? 96 : 0);
  std::string text = formatAddress(bytes_, v4_);
  if (length != (v4_ ? 32 : 128)) text += fmt::format("/{}", length);
  return text;
}

std::string PeerAddressOf(int fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return {};
  char host[NI_MAXHOST] = {};
  // NI_NUMERICHOST avoids a name lookup, which could block and would give a name that Admit cannot
  // match with a request's address.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&peer), size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return {};
  }
  return host;
}

std::string_view SlotChangeName(SlotChange change) {
  switch (change) {
    case SlotChange::kNone:
      return "none";
    case SlotChange::kReceiverCame:
      return "receiver came";
    case SlotChange::kReceiverLeft:
      return "receiver left";
    case SlotChange::kLetInEnded:
      return "let in, ended";
    case SlotChange::kProbeEnded:
      return "probe ended";
    case SlotChange::kRefusedEnded:
      return "refused, ended";
  }
  return "?";
}

ReceiverSlot::ReceiverSlot(std::vector<AddressRange> allowed) : allowed_(std::move(allowed)) {}

// Reads just the constant allowed_, so it needs no lock. With ranges given, an empty or unreadable
// address is refused, since no range contains it.
bool ReceiverSlot::allowed(std::string_view address) const {
  if (allowed_.empty()) return true;
  return std::any_of(allowed_.begin(), allowed_.end(), [&](const AddressRange& r) { return r.Contains(address); });
}

// Worked out from the phases rather than kept as a flag, so erasing the connection is enough to
// free the place.
bool ReceiverSlot::taken() const {
  return std::any_of(connections_.begin(), connections_.end(),
                     [](const Connection& c) { return c.phase == Phase::kLetIn || c.phase == Phase::kReceiver; });
}

// The pointer holds until connections_ next grows or shrinks. Null is a normal result: a rival may
// have ended already.
ReceiverSlot::Connection* ReceiverSlot::find(std::uint64_t id) {
  for (Connection& c : connections_) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

void ReceiverSlot::Accepted(int fd, std::string address) {
  base::MutexLock guard(mutex_);
  // A failed handshake explains just the event right after it, and this is another event.
  failedBefore_ = false;
  // A descriptor is reused only after its connection's end was told; one
  // still here missed that, and is gone.
  std::erase_if(connections_, [&](const Connection& c) { return c.fd == fd; });
  // Appending with a rising id keeps the list oldest first; Admit relies on that order and
  // Disconnected on the ids.
  connections_.push_back(
      Connection{.id = nextId_++, .fd = fd, .address = std::move(address), .phase = Phase::kWaiting, .rivals = {}});
}

// Leaves failedBefore_ as it is, so a request handled between HandshakeFailed and the following
// Disconnected does not hide the failure.
Admission ReceiverSlot::Admit(std::string_view address) {
  base::MutexLock guard(mutex_);
  // The newest connection from there still waiting for its answer.
  Connection* chosen = nullptr;
  std::vector<std::uint64_t> rivals;
  for (Connection& c : connections_) {
    if (c.phase != Phase::kWaiting || !(c.address == address || c.address.empty())) continue;
    // The last match wins and those it displaces become rivals: with 3, 5 and 8 waiting, 8 is
    // chosen and the rivals are 3 and 5.
    if (chosen != nullptr) rivals.push_back(chosen->id);
    chosen = &c;
  }
  auto refuse = [&](std::string_view reason) {
    // Marking the refused connection as answered lets the next request from that address go to
    // another one still waiting.
    if (chosen != nullptr) chosen->phase = Phase::kRefused;
    return Admission{.admitted = false, .reason = std::string(reason)};
  };
  if (!allowed(address)) return refuse(kNotAllowed);
  if (taken()) return refuse(kBusy);
  if (chosen == nullptr) return refuse(kUnknown);
  chosen->phase = Phase::kLetIn;
  // The rivals stay waiting. Their own requests then meet kBusy, which marks them refused and
  // makes them possible heirs in Disconnected.
  chosen->rivals = std::move(rivals);
  return Admission{.admitted = true, .reason = {}};
}

SlotChange ReceiverSlot::HandshakeSucceeded() {
  base::MutexLock guard(mutex_);
  failedBefore_ = false;
  // Admit refuses while the place is taken, so at most one connection can be in kLetIn and the
  // event needs no descriptor.
  for (Connection& c : connections_) {
    if (c.phase == Phase::kLetIn) {
      c.phase = Phase::kReceiver;
      return SlotChange::kReceiverCame;
    }
  }
  return SlotChange::kNone;
}

void ReceiverSlot::HandshakeFailed() {
  base::MutexLock guard(mutex_);
  failedBefore_ = true;
}

SlotChange ReceiverSlot::Disconnected(int fd) {
  base::MutexLock guard(mutex_);
  // Cleared even when fd is unknown, so that an old failure cannot affect a later end.
  const bool failed = std::exchange(failedBefore_, false);
  auto it = std::find_if(connections_.begin(), connections_.end(), [&](const Connection& c) { return c.fd == fd; });
  if (it == connections_.end()) return SlotChange::kNone;
  const Phase phase = it->phase;
  if (phase == Phase::kReceiver) {
    // Was it the receiver? Not if its handshake had just failed; most
    // likely not if a rival that was refused is still open. The newest such
    // rival is then the receiver.
    Connection* heir = nullptr;
    for (std::uint64_t id : it->rivals) {
      Connection* rival = find(id);
      if (rival == nullptr) continue;
      // Say 8 became the receiver and its rival 3 was refused. If 8 ends first, 3 takes the place.
      // A rival still waiting qualifies only after a failed handshake.
      if (rival->phase == Phase::kRefused || (failed && rival->phase == Phase::kWaiting)) {
        if (heir == nullptr || rival->id > heir->id) heir = rival;
      }
    }
    if (heir != nullptr) {
      heir->phase = Phase::kReceiver;
      // The heir takes over the remaining rivals, so the same correction can be made again if it
      // ends first too.
      for (std::uint64_t id : it->rivals) {
        if (id != heir->id) heir->rivals.push_back(id);
      }
      // Erasing moves later elements, so heir and it must not be used after this.
      connections_.erase(it);
      return failed ? SlotChange::kProbeEnded : SlotChange::kRefusedEnded;
    }
  }
  connections_.erase(it);
  switch (phase) {
    case Phase::kWaiting:
      return SlotChange::kProbeEnded;
    case Phase::kRefused:
      return SlotChange::kRefusedEnded;
    case Phase::kLetIn:
      return SlotChange::kLetInEnded;
    case Phase::kReceiver:
      return SlotChange::kReceiverLeft;
  }
  return SlotChange::kNone;
}

// Disconnected promotes an heir under the same lock, so no caller sees 0 while the place changes
// hands.
std::int64_t ReceiverSlot::Receivers() const {
  base::MutexLock guard(mutex_);
  return std::count_if(connections_.begin(), connections_.end(),
                       [](const Connection& c) { return c.phase == Phase::kReceiver; });
}

std::size_t ReceiverSlot::Connections() const {
  base::MutexLock guard(mutex_);
  return connections_.size();
}

std::optional<std::string> RefusalLog::Refused(std::string_view address, std::string_view reason,
                                               Clock::time_point now) {
  std::string key(address.empty() ? "an unknown address" : address);
  auto it = entries_.find(key);
  // An address already followed keeps its own entry when the map is full. The shared entry comes
  // on top of kMaxAddresses.
  if (it == entries_.end() && entries_.size() >= kMaxAddresses) {
    key = "other addresses";
    it = entries_.find(key);
  }
  if (it == entries_.end()) {
    entries_.emplace(key, Entry{.lastLine = now, .held = 0, .reason = std::string(reason)});
    return fmt::format("{} refused a connection from {}: {}", what_, key, reason);
  }
  Entry& e = it->second;
  e.reason = reason;
  // Held refusals do not move lastLine, so a peer that keeps trying cannot put off its next line.
  if (now - e.lastLine < kWindow) {
    ++e.held;
    return std::nullopt;
  }
  // The window passed before Due told what it held: told now, with this one.
  const std::int64_t since = std::exchange(e.held, 0) + 1;
  e.lastLine = now;
  // With 3 held, a refusal after the window makes 4 and is told as "4 more"; with none held it
  // reads like a first refusal.
  if (since == 1) return fmt::format("{} refused a connection from {}: {}", what_, it->first, reason);
  return fmt::format("{} refused {} more connections from {} since the last line: {}", what_, since, it->first, reason);
}

std::vector<std::string> RefusalLog::Due(Clock::time_point now) {
  std::vector<std::string> lines;
  for (auto it = entries_.begin(); it != entries_.end();) {
    Entry& e = it->second;
    if (now - e.lastLine < kWindow) {
      ++it;
      continue;
    }
    // Nothing was refused for a whole window, so the entry goes and makes room for another
    // address.
    if (e.held == 0) {
      it = entries_.erase(it);
      continue;
    }
    lines.push_back(fmt::format("{} refused {} more connection{} from {} since the last line: {}", what_, e.held,
                                e.held == 1 ? "" : "s", it->first, e.reason));
    // The entry stays for one more window: first line at 0 s, three held, told at 5 s, erased at
    // 10 s if quiet.
    e.held = 0;
    e.lastLine = now;
    ++it;
  }
  return lines;
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::NextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [address, e] : entries_) {
    // This is the first instant at which Due stops skipping the entry. Entries with nothing held
    // count too, since Due has to erase them.
    const Clock::time_point due = e.lastLine + kWindow;
    if (!next || due < *next) next = due;
  }
  return next;
}

namespace {

base::Error zmqError() {
  const int code = zmq_errno();
  return base::Error::Coded("zmq", code, zmq_strerror(code));
}

}  // namespace

base::Result<bool> AnswerZapRequest(
    void* handler, const std::function<Admission(std::string_view domain, std::string_view address)>& decide) {
  // version, request id, domain, address, identity, mechanism, credentials...
  std::vector<std::string> frames;
  zmq_msg_t frame;
  zmq_msg_init(&frame);
  do {
    const int flags = frames.empty() ? ZMQ_DONTWAIT : 0;  // the rest of a message is there at once
    if (zmq_msg_recv(&frame, handler, flags) == -1) {
      const int code = zmq_errno();
      zmq_msg_close(&frame);
      if (code == EAGAIN && frames.empty()) return false;
      // An interruption before the first frame counts as no request; whatever is queued stays for
      // the next call.
      if (code == EINTR && frames.empty()) return false;
      // zmq_msg_close may have changed errno, which zmqError reads.
      errno = code;
      return base::Fail(zmqError());
    }
    // Only the first frames are read; credentials of other mechanisms may be large.
    if (frames.size() < 6) {
      frames.emplace_back(static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
    } else {
      frames.emplace_back();
    }
  } while (zmq_msg_more(&frame));
  zmq_msg_close(&frame);

  // Pads a short request with empty frames so that the indexes below exist; a longer one is not
  // cut.
  frames.resize(std::max<std::size_t>(frames.size(), 6));
  const std::string& version = frames[0];
  const std::string& requestId = frames[1];
  std::string status = "200";
  std::string text = "OK";
  // decide is not called for another version, so such a request cannot reserve a place.
  if (version != "1.0") {
    status = "500";
    text = "ZAP version not supported";
  } else if (Admission a = decide(frames[2], frames[3]); !a.admitted) {
    status = "400";
    text = a.reason;
  }
  // version, request id, status code, status text, user id, metadata
  const std::string reply[] = {"1.0", requestId, status, text, "", ""};
  for (std::size_t i = 0; i < std::size(reply); ++i) {
    const int flags = i + 1 < std::size(reply) ? ZMQ_SNDMORE : 0;
    int rc;
    // A REP socket takes no new request until its reply is complete, so an interrupted frame is
    // sent again rather than given up.
    do {
      rc = zmq_send(handler, reply[i].data(), reply[i].size(), flags);
    } while (rc == -1 && zmq_errno() == EINTR);
    if (rc == -1) return base::Fail(zmqError());
  }
  return true;
}

}  // namespace lumrake::streamer
