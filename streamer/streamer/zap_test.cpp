/*
 * Checks address ranges, the single receiver place and the log of refused connections, mostly
 * through tables of inputs and expected results. Range texts go through AddressRange::Parse, and
 * the parsed ranges then decide which peers a ReceiverSlot lets in. The slot cases replay
 * connection events in order on a fresh slot and compare the outcome after each step, because a
 * step's result depends on the ones before it. The log test passes its own times to Refused and
 * Due, so windows elapse without waiting, and its calls must stay in their order since each builds
 * on the state left by the last.
 */
#include "streamer/streamer/zap.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "testsupport/status.hpp"

namespace lumrake::streamer {
namespace {

using namespace std::chrono_literals;

// Builds the allow list for a slot case. EXPECT_OK reports a bad text but lets the function go on,
// as gtest's fatal assertions need a function returning void. The bad entry is then left out, so
// look at this failure first: a list that ends up empty restricts nothing.
std::vector<AddressRange> ranges(const std::vector<std::string>& texts) {
  std::vector<AddressRange> out;
  for (const std::string& t : texts) {
    base::Result<AddressRange> r = AddressRange::Parse(t);
    EXPECT_OK(r);
    if (r) out.push_back(*r);
  }
  return out;
}

TEST(AddressRangeTest, ParsesAddressesAndNetworksOrSaysWhatIsWrong) {
  struct Case {
    std::string text;
    std::string want;  // Text() of the range, or the whole error text
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"192.0.2.7/32", "192.0.2.7"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::1", "::1"},
      {"2001:DB8::/32", "2001:db8::/32"},
      {"::/0", "::/0"},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104"},
      {"10.0.0.0/33", R"("10.0.0.0/33": the prefix length must be 0 to 32)"},
      {"::/129", R"("::/129": the prefix length must be 0 to 128)"},
      {"10.1.2.3/8", R"("10.1.2.3/8": bits are set past the prefix length; the network is 10.0.0.0/8)"},
      {"2001:db8::1/32", R"("2001:db8::1/32": bits are set past the prefix length; the network is 2001:db8::/32)"},
      {"localhost", R"("localhost" is not an IPv4 or IPv6 address or network (e.g. 10.0.0.0/8))"},
      {"", R"("" is not an IPv4 or IPv6 address or network (e.g. 10.0.0.0/8))"},
      {"10.0.0.0/", R"("10.0.0.0/" is not an IPv4 or IPv6 address or network (e.g. 10.0.0.0/8))"},
      {"10.0.0.0/+8", R"("10.0.0.0/+8" is not an IPv4 or IPv6 address or network (e.g. 10.0.0.0/8))"},
      {"10.0.0.0/8/8", R"("10.0.0.0/8/8" is not an IPv4 or IPv6 address or network (e.g. 10.0.0.0/8))"},
      {"1.2.3", R"("1.2.3" is not an IPv4 or IPv6 address or network (e.g. 10.0.0.0/8))"},
      {"256.0.0.1", R"("256.0.0.1" is not an IPv4 or IPv6 address or network (e.g. 10.0.0.0/8))"},
      {"[::1]", R"("[::1]" is not an IPv4 or IPv6 address or network (e.g. 10.0.0.0/8))"},
      {"fe80::1%eth0", R"("fe80::1%eth0" is not an IPv4 or IPv6 address or network (e.g. 10.0.0.0/8))"},
      {"10.0.0.1 ", R"("10.0.0.1 " is not an IPv4 or IPv6 address or network (e.g. 10.0.0.0/8))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<AddressRange> got = AddressRange::Parse(c.text);
    // One column serves both outcomes: a parsed range gives its text, a refusal its message, so an
    // unexpected success or failure shows up as a plain text difference.
    EXPECT_EQ(got ? got->Text() : got.error().message(), c.want);
  }
}

TEST(AddressRangeTest, ContainsPeerAddressesAsZeroMQGivesThem) {
  struct Case {
    std::string range;
    std::string peer;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},  // an IPv4 peer of a dual-stack socket
      {"10.0.0.0/8", "", false},
      {"10.0.0.0/8", "not an address", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},
      {"2001:db8::/32", "2001:db8:1::5", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"2001:db8::/32", "10.0.0.1", false},
      {"fe80::/10", "fe80::1%eth0", true},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range + " " + c.peer);
    base::Result<AddressRange> range = AddressRange::Parse(c.range);
    // Must be fatal: the next line dereferences the result, which holds no range after a failed
    // parse.
    ASSERT_OK(range);
    EXPECT_EQ(range->Contains(c.peer), c.want);
  }
}

// The decisions of the data port's ZAP handler and what the monitor's events
// mean for its one place, step by step: each step's outcome (the refusal's
// reason, "admitted", or the change) and the receivers counted after it.
TEST(ReceiverSlotTest, OnePlaceAndWhoGetsIt) {
  enum class Op { kAccept, kAdmit, kSucceed, kFail, kEnd };
  // Fields an operation doesn't use hold -1 or an empty text. Only kAccept has both a descriptor
  // and an address; kAdmit has just an address, kEnd just a descriptor, and the two handshake
  // results have neither. The slot therefore has to work out which connection a request or
  // handshake belongs to, and the cases with several connections from one host test that.
  struct Step {
    Op op;
    int fd;
    std::string address;
    std::string want;
    std::int64_t receivers;
  };
  // The empty expected text matches because an accept step leaves the loop's result empty, and -1
  // turns off the receiver count check.
  auto accept = [](int fd, std::string address = "127.0.0.1") {
    return Step{Op::kAccept, fd, std::move(address), "", -1};
  };
  auto admit = [](std::string address, std::string_view want, std::int64_t receivers) {
    return Step{Op::kAdmit, -1, std::move(address), std::string(want), receivers};
  };
  auto succeed = [](std::string_view want, std::int64_t receivers) {
    return Step{Op::kSucceed, -1, "", std::string(want), receivers};
  };
  // A failed handshake reports nothing itself. Its effect is seen in later steps, for instance
  // when the connection's end is named "probe ended" or "let in, ended".
  auto fail = [] { return Step{Op::kFail, -1, "", "", -1}; };
  auto end = [](int fd, std::string_view want, std::int64_t receivers) {
    return Step{Op::kEnd, fd, "", std::string(want), receivers};
  };
  const std::string_view busy = ReceiverSlot::kBusy;
  const std::string_view notAllowed = ReceiverSlot::kNotAllowed;
  const char* local = "127.0.0.1";
  struct Case {
    const char* label;
    std::vector<std::string> allowed;
    std::vector<Step> steps;
  };
  // In the port probe case 5 and 6 share an address, so the admission is put down to 6, the
  // newest. The later failure then belongs to 5: its end is "probe ended" with the count still 1,
  // and the end of 6 brings it to 0. If 6 ends first after the failure, as in the case of the
  // mistaken receiver, 6 is taken for the failed one and 5 becomes the receiver. An admission
  // reserves the place but leaves the count at 0 until the handshake succeeds.
  const std::vector<Case> cases = {
      {"the first peer gets in",
       {},
       {accept(5), admit(local, "admitted", 0), succeed("receiver came", 1), end(5, "receiver left", 0)}},
      {"a second is refused while the first is there",
       {},
       {accept(5), admit(local, "admitted", 0), succeed("receiver came", 1), accept(6), admit(local, busy, 1),
        end(6, "refused, ended", 1), accept(7, "192.0.2.9"), admit("192.0.2.9", busy, 1), end(7, "refused, ended", 1),
        end(5, "receiver left", 0)}},
      {"of two at once only one gets in: the place is reserved before the handshake completes",
       {},
       {accept(5, "10.0.0.1"), accept(6, "10.0.0.2"), admit("10.0.0.1", "admitted", 0), admit("10.0.0.2", busy, 0),
        succeed("receiver came", 1), end(6, "refused, ended", 1)}},
      {"the next one gets in once the first has left",
       {},
       {accept(5), admit(local, "admitted", 0), succeed("receiver came", 1), end(5, "receiver left", 0), accept(5),
        admit(local, "admitted", 0), succeed("receiver came", 1)}},
      {"a handshake that fails after the peer was let in frees the place",
       {},
       {accept(5), admit(local, "admitted", 0), fail(), end(5, "let in, ended", 0), accept(6),
        admit(local, "admitted", 0), succeed("receiver came", 1)}},
      {"a refused address",
       {"192.0.2.1"},
       {accept(5), admit(local, notAllowed, 0), end(5, "refused, ended", 0), accept(6, "192.0.2.1"),
        admit("192.0.2.1", "admitted", 0)}},
      {"an allowed network",
       {"10.0.0.0/8"},
       {accept(5, "10.20.30.40"), admit("10.20.30.40", "admitted", 0), succeed("receiver came", 1),
        accept(6, "11.0.0.1"), admit("11.0.0.1", notAllowed, 1), accept(7, "10.0.0.9"), admit("10.0.0.9", busy, 1)}},
      {"IPv6",
       {"2001:db8::/32", "127.0.0.1"},
       {accept(5, "2001:db8::7"), admit("2001:db8::7", "admitted", 0), succeed("receiver came", 1),
        end(5, "receiver left", 0), accept(6, "2001:db9::1"), admit("2001:db9::1", notAllowed, 0),
        accept(7, "::ffff:127.0.0.1"), admit("::ffff:127.0.0.1", "admitted", 0)}},
      {"a port probe held open from the receiver's host",
       {},
       {accept(5), accept(6), admit(local, "admitted", 0), succeed("receiver came", 1), fail(),
        end(5, "probe ended", 1), end(6, "receiver left", 0)}},
      {"the receiver leaves before the probe from its host",
       {},
       {accept(5), accept(6), admit(local, "admitted", 0), succeed("receiver came", 1), end(6, "receiver left", 0),
        fail(), end(5, "probe ended", 0)}},
      // Both requests name the same address and are taken for the newest
      // connection first; the refused peer leaving first shows it was the
      // other way round.
      {"two at once from one host: the refused one leaves first",
       {},
       {accept(5), accept(6), admit(local, "admitted", 0), admit(local, busy, 0), succeed("receiver came", 1),
        end(6, "refused, ended", 1), accept(7), admit(local, busy, 1), end(7, "refused, ended", 1),
        end(5, "receiver left", 0)}},
      {"two at once from one host: the receiver leaves while the refused one is still open",
       {},
       {accept(5), accept(6), admit(local, "admitted", 0), admit(local, busy, 0), succeed("receiver came", 1),
        end(6, "refused, ended", 1), end(5, "receiver left", 0)}},
      {"a connection counted as the receiver whose handshake had failed was not the receiver",
       {},
       {accept(5), accept(6), admit(local, "admitted", 0), succeed("receiver came", 1), fail(),
        end(6, "probe ended", 1), end(5, "receiver left", 0)}},
      {"a request whose connection was not seen is refused; an unknown address matches any",
       {},
       {admit(local, ReceiverSlot::kUnknown, 0), accept(5, ""), admit(local, "admitted", 0)}},
      {"a handshake that was not let in changes nothing", {}, {succeed("none", 0), end(9, "none", 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new slot for each case, so no reservation or connection carries over from the case before.
    ReceiverSlot slot(ranges(c.allowed));
    // The descriptors accepted and not yet ended, kept beside the slot to check its number of
    // connections after the last step. A descriptor may return once it has ended, as 5 does in one
    // case.
    std::set<int> open;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // Steps are numbered from 1 in failure output, so step 1 is the first entry of the case's
      // list.
      SCOPED_TRACE(fmt::format("step {}", i + 1));
      const Step& s = c.steps[i];
      std::string got;
      switch (s.op) {
        case Op::kAccept:
          slot.Accepted(s.fd, s.address);
          open.insert(s.fd);
          break;
        case Op::kAdmit: {
          const Admission a = slot.Admit(s.address);
          got = a.admitted ? "admitted" : a.reason;
          // The reason is empty exactly when the peer is admitted, so a refusal without a reason
          // fails here even if the expected text would not show it.
          EXPECT_EQ(a.admitted, a.reason.empty());
          break;
        }
        case Op::kSucceed:
          got = SlotChangeName(slot.HandshakeSucceeded());
          break;
        case Op::kFail:
          slot.HandshakeFailed();
          break;
        case Op::kEnd:
          // The change depends on what the slot held for this descriptor, so it is read from the
          // call itself. For a descriptor never accepted, such as 9 in the last case, it is
          // "none", and the erase below does nothing.
          got = SlotChangeName(slot.Disconnected(s.fd));
          open.erase(s.fd);
          break;
      }
      EXPECT_EQ(got, s.want);
      // A negative count marks the accept and failure steps, after which the number of receivers
      // is not compared.
      if (s.receivers >= 0) {
        EXPECT_EQ(slot.Receivers(), s.receivers);
      }
    }
    // Nothing is kept of a connection past its end.
    EXPECT_EQ(slot.Connections(), open.size());
  }
}

TEST(RefusalLogTest, OneLinePerAddressPerWindowWithTheCountInBetween) {
  // The name given here begins every line the log produces, which is why the expected texts start
  // with it.
  RefusalLog log("data port 22001");
  // An arbitrary fixed start, one hour past the clock's epoch. All later times are offsets from
  // it, so the results don't depend on the real clock.
  const auto t0 = RefusalLog::Clock::time_point() + 1h;
  // Copied into a std::string because it is joined to literals with + further down, which a
  // string_view doesn't offer.
  const std::string busy(ReceiverSlot::kBusy);
  auto first = [&](const std::string& address) {
    return fmt::format("data port 22001 refused a connection from {}: {}", address, busy);
  };
  // The plural follows the count: 9 gives "9 more connections" and 1 gives "1 more connection".
  auto more = [&](int n, const std::string& address) {
    return fmt::format("data port 22001 refused {} more connection{} from {} since the last line: {}", n,
                       n == 1 ? "" : "s", address, busy);
  };
  using Lines = std::vector<std::string>;

  // With no window open there is nothing to wait for, so no due time is given.
  EXPECT_EQ(log.NextDue(), std::nullopt);
  EXPECT_EQ(log.Refused("127.0.0.1", busy, t0), first("127.0.0.1"));
  // A refused peer's ZeroMQ tries again every 100 ms.
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(log.Refused("127.0.0.1", busy, t0 + i * 100ms), std::nullopt);
  // Each address has its own window, so the first refusal of this one is told at once although the
  // other address is being held back.
  EXPECT_EQ(log.Refused("::1", busy, t0 + 200ms), first("::1"));
  // The earliest window end counts: the first address opened its window at t0, the second 200 ms
  // later.
  EXPECT_EQ(log.NextDue(), t0 + RefusalLog::kWindow);
  EXPECT_EQ(log.Due(t0 + 4900ms), Lines{});
  // The nine held refusals come out as one line exactly at the end of the window, not 100 ms
  // before it. Telling them opens a new window, 5 s to 10 s, which is why the next due time is t0
  // + 10s.
  EXPECT_EQ(log.Due(t0 + 5s), Lines{more(9, "127.0.0.1")});
  EXPECT_EQ(log.Due(t0 + 5200ms), Lines{});  // "::1" was quiet for a window: forgotten
  EXPECT_EQ(log.NextDue(), t0 + 10s);
  // Falls in the window that began with the summary at 5 s, so it is held and told at 10 s as one
  // more.
  EXPECT_EQ(log.Refused("127.0.0.1", busy, t0 + 6s), std::nullopt);
  EXPECT_EQ(log.Due(t0 + 10s), Lines{more(1, "127.0.0.1")});
  // The window from 10 s to 15 s held no refusal, so there is no line and the address is dropped,
  // leaving no due time.
  EXPECT_EQ(log.Due(t0 + 15s), Lines{});
  EXPECT_EQ(log.NextDue(), std::nullopt);
  // Quiet for a window, a refusal is told at once again.
  EXPECT_EQ(log.Refused("127.0.0.1", busy, t0 + 20s), first("127.0.0.1"));
  // A window that passed before Due was asked is told with the next refusal.
  EXPECT_EQ(log.Refused("127.0.0.1", busy, t0 + 21s), std::nullopt);
  // The window opened at 20 s ended at 25 s without a call to Due. The refusal held at 21 s and
  // this one make the 2, and a new window runs from here to 31 s, which then ends with nothing to
  // tell.
  EXPECT_EQ(log.Refused("127.0.0.1", busy, t0 + 26s), more(2, "127.0.0.1"));
  EXPECT_EQ(log.Due(t0 + 31s), Lines{});
  // The address was forgotten at 31 s, so this is a first refusal again and carries the reason
  // passed with it.
  EXPECT_EQ(log.Refused("127.0.0.1", ReceiverSlot::kNotAllowed, t0 + 40s),
            "data port 22001 refused a connection from 127.0.0.1: the address is not allowed (-data-allow)");

  // Past kMaxAddresses addresses, the others are counted together.
  RefusalLog many("data port 1");
  // Distinct addresses use up the individual entries. The index is spread over two octets, so 300
  // becomes 10.0.1.44. Each must still get its own line at once, or the limit would have been
  // reached too early.
  for (std::size_t i = 0; i < RefusalLog::kMaxAddresses; ++i) {
    ASSERT_TRUE(many.Refused(fmt::format("10.0.{}.{}", i / 256, i % 256), busy, t0).has_value());
  }
  EXPECT_EQ(many.Refused("192.0.2.1", busy, t0), "data port 1 refused a connection from other addresses: " + busy);
  // A different address from the one before, yet held back: both fall in the same shared entry and
  // window.
  EXPECT_EQ(many.Refused("192.0.2.2", busy, t0), std::nullopt);
  // Exactly one line: the individually kept addresses had no further refusals, and the shared
  // entry held one after its first.
  EXPECT_EQ(many.Due(t0 + 5s),
            Lines{"data port 1 refused 1 more connection from other addresses since the last line: " + busy});
}

}  // namespace
}  // namespace lumrake::streamer
