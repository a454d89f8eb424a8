/*
 * Drives the camera binding against a recording fake of the vendor table and checks both sides:
 * what the caller gets back and which vendor calls were made. A test presets the fake's outputs
 * and status codes, calls the binding, then compares the call log, written as function name,
 * handle and arguments. Statuses are keyed by vendor function name and stay set until overwritten
 * or cleared, so the order of steps inside a test matters. Frame tests also compare buffer
 * addresses and sizes, because the binding has to give the camera back the memory it handed out.
 */
#include "streamer/andor3/andor3sdk/andor3sdk.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <map>
#include <stdexcept>

#include "streamer/andor3/andor3sdk/testdata/fake_atcore.hpp"

namespace lumrake::andor3sdk {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// The fake is declared before the object that installs it. Members are built in declaration order
// and destroyed in reverse, so the fake exists for as long as it is installed.
class BindingTest : public ::testing::Test {
 protected:
  // Opens device 0, whose handle shows up as 7 in the expected logs, and drops the Open entry so
  // that a test sees just its own calls. The check is an EXPECT because the fatal ASSERT macros
  // cannot be used in a function that returns a value.
  std::shared_ptr<Andor3SDK> open() {
    OpenResult opened = Open(0);
    EXPECT_TRUE(opened.err.ok()) << opened.err.message();
    fake_.calls.clear();
    return opened.camera;
  }

  testutil::FakeAtcore fake_;
  testutil::ScopedFakeAtcore installed_{fake_};
};

// Gives one vendor unit per code point and adds no terminating zero; a row that needs one has to
// append it.
std::vector<AT_WC> units(std::u32string_view text) { return {text.begin(), text.end()}; }

TEST_F(BindingTest, LibraryLifetimeAndDeviceCount) {
  EXPECT_TRUE(InitialiseLibrary().ok());
  // A status entry makes the vendor function of that name return the code; here 1 has to surface
  // as ErrNotInitialised.
  fake_.status["FinaliseLibrary"] = 1;
  EXPECT_TRUE(base::Is(FinaliseLibrary(), ErrNotInitialised));

  // The device count is an integer feature read on handle 1, the system handle, so it needs no
  // open camera. Zero devices is a valid count and not an error.
  fake_.intValue = 3;
  EXPECT_EQ(DeviceCount(), 3);
  fake_.intValue = 0;
  EXPECT_EQ(DeviceCount(), 0);
  fake_.status["GetInt"] = 10;
  EXPECT_EQ(DeviceCount().error().message(), "ANDOR3 SDK ERROR (10): CONNECTION");
  EXPECT_THAT(fake_.calls, ElementsAre("InitialiseLibrary()", "FinaliseLibrary()", "GetInt(1, DeviceCount)",
                                       "GetInt(1, DeviceCount)", "GetInt(1, DeviceCount)"));
}

TEST_F(BindingTest, OpenAndClose) {
  // 0x1'0000'0002 is 2^32 + 2, so the log must show Open(2). This test does not use open(), which
  // is why the Open entry is still in the log at the end.
  OpenResult opened = Open(0x1'0000'0002);  // the vendor gets the low 32 bits
  ASSERT_TRUE(opened.err.ok());
  ASSERT_TRUE(opened.camera->IsOpen());
  EXPECT_EQ(opened.camera->GetInt("SensorWidth"), 0);

  // Status 12 makes the vendor refuse the close. The camera has to keep its handle then, or the
  // second attempt would have nothing to close.
  fake_.status["Close"] = 12;
  EXPECT_TRUE(base::Is(opened.camera->Close(), ErrInvalidHandle));
  EXPECT_TRUE(opened.camera->IsOpen()) << "a failed close keeps the handle for another try";
  fake_.status["Close"] = 0;
  EXPECT_TRUE(opened.camera->Close().ok());
  EXPECT_FALSE(opened.camera->IsOpen());
  // Closing a closed camera succeeds without reaching the vendor: three Close calls leave just two
  // Close(9) entries in the log.
  EXPECT_TRUE(opened.camera->Close().ok());
  EXPECT_THAT(fake_.calls, ElementsAre("Open(2)", "GetInt(9, SensorWidth)", "Close(9)", "Close(9)"));
}

// Runs the same operations on two cameras without a handle, one whose Open failed and one that was
// closed again, and expects ErrClosed from both before the vendor is reached.
TEST_F(BindingTest, ClosedCameraMakesNoVendorCall) {
  fake_.status["Open"] = 38;
  OpenResult failed = Open(1);
  EXPECT_EQ(failed.err.message(), "ANDOR3 SDK ERROR (38): DEVICEINUSE");
  // A failed Open still returns a camera object, so callers can hold it and get ErrClosed instead
  // of having to test for null.
  ASSERT_NE(failed.camera, nullptr);
  EXPECT_FALSE(failed.camera->IsOpen());
  // The Open status 38 would otherwise make the next open() fail too.
  fake_.status.clear();
  std::shared_ptr<Andor3SDK> closed = open();
  ASSERT_TRUE(closed->Close().ok());
  fake_.calls.clear();

  std::vector<std::uint8_t> buffer(16);
  // Each entry reduces an operation to its error, so that reads, writes and waits can share one
  // loop. The key serves as the trace label.
  const std::map<std::string, std::function<base::Error(Andor3SDK&)>> operations = {
      {"GetInt", [](Andor3SDK& c) { return c.GetInt("FrameCount").error(); }},
      {"GetIntMin", [](Andor3SDK& c) { return c.GetIntMin("FrameCount").error(); }},
      {"GetIntMax", [](Andor3SDK& c) { return c.GetIntMax("FrameCount").error(); }},
      {"GetFloat", [](Andor3SDK& c) { return c.GetFloat("ExposureTime").error(); }},
      {"GetFloatMin", [](Andor3SDK& c) { return c.GetFloatMin("ExposureTime").error(); }},
      {"GetFloatMax", [](Andor3SDK& c) { return c.GetFloatMax("ExposureTime").error(); }},
      {"GetBool", [](Andor3SDK& c) { return c.GetBool("Overlap").error(); }},
      {"IsImplemented", [](Andor3SDK& c) { return c.IsImplemented("Overlap").error(); }},
      {"IsReadable", [](Andor3SDK& c) { return c.IsReadable("Overlap").error(); }},
      {"IsWritable", [](Andor3SDK& c) { return c.IsWritable("Overlap").error(); }},
      {"IsReadOnly", [](Andor3SDK& c) { return c.IsReadOnly("Overlap").error(); }},
      {"GetEnumIndex", [](Andor3SDK& c) { return c.GetEnumIndex("CycleMode").error(); }},
      {"GetEnumCount", [](Andor3SDK& c) { return c.GetEnumCount("CycleMode").error(); }},
      {"IsEnumIndexAvailable", [](Andor3SDK& c) { return c.IsEnumIndexAvailable("CycleMode", 0).error(); }},
      {"IsEnumIndexImplemented", [](Andor3SDK& c) { return c.IsEnumIndexImplemented("CycleMode", 0).error(); }},
      {"GetEnumStringByIndex", [](Andor3SDK& c) { return c.GetEnumStringByIndex("CycleMode", 0).error(); }},
      {"GetEnumString", [](Andor3SDK& c) { return c.GetEnumString("CycleMode").error(); }},
      {"GetString", [](Andor3SDK& c) { return c.GetString("CameraModel").error(); }},
      {"SetInt", [](Andor3SDK& c) { return c.SetInt("FrameCount", 1); }},
      {"SetFloat", [](Andor3SDK& c) { return c.SetFloat("ExposureTime", 1); }},
      {"SetBool", [](Andor3SDK& c) { return c.SetBool("Overlap", true); }},
      {"SetString", [](Andor3SDK& c) { return c.SetString("CameraName", "x"); }},
      {"SetEnumString", [](Andor3SDK& c) { return c.SetEnumString("CycleMode", "Fixed"); }},
      {"SetEnumIndex", [](Andor3SDK& c) { return c.SetEnumIndex("CycleMode", 0); }},
      {"Command", [](Andor3SDK& c) { return c.Command("AcquisitionStart"); }},
      {"QueueBuffer", [&](Andor3SDK& c) { return c.QueueBuffer(buffer); }},
      {"WaitBuffer", [](Andor3SDK& c) { return c.WaitBuffer(50ms).error(); }},
      {"WaitBuffer with copy-out",
       [](Andor3SDK& c) {
         return c
             .WaitBuffer(50ms,
                         [](std::span<const std::uint8_t>) -> base::Result<Bytes> {
                           // A closed camera has no filled buffer to show, so the callback must
                           // not run at all.
                           ADD_FAILURE() << "copy-out without a buffer";
                           return Bytes();
                         })
             .error();
       }},
      {"FlushBuffers", [](Andor3SDK& c) { return c.FlushBuffers(); }},
  };
  for (auto* camera : {failed.camera.get(), closed.get()}) {
    for (const auto& [name, operation] : operations) {
      SCOPED_TRACE(name);
      base::Error err = operation(*camera);
      EXPECT_TRUE(base::Is(err, ErrClosed));
      EXPECT_EQ(err.message(), "must call Open first");
    }
    EXPECT_TRUE(camera->Close().ok());
  }
  // Checked once after both cameras: a vendor call from whichever operation would still be in the
  // log here.
  EXPECT_THAT(fake_.calls, ::testing::IsEmpty());
}

// The vendor reports flags as integers, and the binding treats a value above zero as true. So 2
// reads as true, while -1 reads as false, unlike a plain conversion to bool, which would make it
// true.
TEST_F(BindingTest, FlagsAreTrueWhenPositive) {
  auto camera = open();
  // The key is the exact log line the read must produce. It also yields the status key further
  // down, so it has to begin with the vendor function's name. The index 0x1'0000'0005 is cut to
  // its low 32 bits and logged as 5, while -1 passes through unchanged.
  const std::map<std::string, std::function<base::Result<bool>(Andor3SDK&)>> readers = {
      {"GetBool(7, Overlap)", [](Andor3SDK& c) { return c.GetBool("Overlap"); }},
      {"IsImplemented(7, Overlap)", [](Andor3SDK& c) { return c.IsImplemented("Overlap"); }},
      {"IsReadable(7, Overlap)", [](Andor3SDK& c) { return c.IsReadable("Overlap"); }},
      {"IsWritable(7, Overlap)", [](Andor3SDK& c) { return c.IsWritable("Overlap"); }},
      {"IsReadOnly(7, Overlap)", [](Andor3SDK& c) { return c.IsReadOnly("Overlap"); }},
      {"IsEnumIndexAvailable(7, CycleMode, 5)",
       [](Andor3SDK& c) { return c.IsEnumIndexAvailable("CycleMode", 0x1'0000'0005); }},
      {"IsEnumIndexImplemented(7, CycleMode, -1)",
       [](Andor3SDK& c) { return c.IsEnumIndexImplemented("CycleMode", -1); }},
  };
  const std::pair<int, bool> values[] = {{2, true}, {1, true}, {0, false}, {-1, false}, {INT_MIN, false}};
  for (const auto& [call, read] : readers) {
    for (auto [vendor, want] : values) {
      SCOPED_TRACE(fmt::format("{} reports {}", call, vendor));
      fake_.calls.clear();
      fake_.intOut = vendor;
      EXPECT_EQ(read(*camera), want);
      EXPECT_THAT(fake_.calls, ElementsAre(call));
    }
    // Takes the name up to the parenthesis, so "GetBool(7, Overlap)" becomes "GetBool". The status
    // stays set, but the next reader uses a different function and is not affected.
    fake_.status[call.substr(0, call.find('('))] = 4;
    EXPECT_EQ(read(*camera).error().message(), "ANDOR3 SDK ERROR (4): NOTREADABLE") << call;
  }
}

TEST_F(BindingTest, NumericReads) {
  auto camera = open();
  // The value -(2^40) does not fit in 32 bits, so a narrowing step on the way would change it and
  // fail the test.
  fake_.intValue = -(1LL << 40);
  fake_.floatValue = 2.5e-5;
  fake_.intOut = -1;
  EXPECT_EQ(camera->GetInt("AOIWidth"), -(1LL << 40));
  EXPECT_EQ(camera->GetIntMin("AOIWidth"), -(1LL << 40));
  EXPECT_EQ(camera->GetIntMax("AOIWidth"), -(1LL << 40));
  EXPECT_EQ(camera->GetFloat("ExposureTime"), 2.5e-5);
  EXPECT_EQ(camera->GetFloatMin("ExposureTime"), 2.5e-5);
  EXPECT_EQ(camera->GetFloatMax("ExposureTime"), 2.5e-5);
  // A negative index or count is handed on as a value, not turned into an error.
  EXPECT_EQ(camera->GetEnumIndex("PixelEncoding"), -1);
  EXPECT_EQ(camera->GetEnumCount("PixelEncoding"), -1);
  EXPECT_THAT(fake_.calls,
              ElementsAre("GetInt(7, AOIWidth)", "GetIntMin(7, AOIWidth)", "GetIntMax(7, AOIWidth)",
                          "GetFloat(7, ExposureTime)", "GetFloatMin(7, ExposureTime)", "GetFloatMax(7, ExposureTime)",
                          "GetEnumIndex(7, PixelEncoding)", "GetEnumCount(7, PixelEncoding)"));

  // A vendor that reports success without writing leaves the prepared values.
  fake_.writeOut = false;
  // The fake still holds -(2^40) and 2.5e-5, so the zeros here can only be what the binding put in
  // place before the call. For enum index and count that prepared value is -1, which cannot be
  // mistaken for the valid index 0.
  EXPECT_EQ(camera->GetInt("AOIWidth"), 0);
  EXPECT_EQ(camera->GetFloat("ExposureTime"), 0.0);
  EXPECT_EQ(camera->GetBool("Overlap"), false);
  EXPECT_EQ(camera->GetEnumIndex("PixelEncoding"), -1);
  EXPECT_EQ(camera->GetEnumCount("PixelEncoding"), -1);

  // Vendor failures come back unchanged, named or not.
  fake_.status["GetInt"] = 17;
  EXPECT_TRUE(base::Is(camera->GetInt("AOIWidth").error(), ErrComm));
  // Code 40 has no name in the binding, so the message takes the other form, with the number
  // alone.
  fake_.status["GetFloat"] = 40;
  EXPECT_EQ(camera->GetFloat("ExposureTime").error().message(), "UNKNOWN ERROR (40)");
}

TEST_F(BindingTest, WritesPassNamesAndValues) {
  auto camera = open();
  EXPECT_TRUE(camera->SetInt("FrameCount", -5).ok());
  EXPECT_TRUE(camera->SetFloat("ExposureTime", 0.25).ok());
  EXPECT_TRUE(camera->SetBool("Overlap", true).ok());
  EXPECT_TRUE(camera->SetBool("Overlap", false).ok());
  // The byte 0xff cannot occur in UTF-8, so it reaches the vendor as one U+FFFD, while the valid
  // letters around it are kept. The escape ends before the N because N is not a hex digit.
  EXPECT_TRUE(camera->SetString("Ćamera\xffName", "Grüße").ok());
  EXPECT_TRUE(camera->SetEnumString("TriggerMode", "External Start").ok());
  // 0x1'0000'0003 is 2^32 + 3; the vendor takes a 32-bit index and is given 3.
  EXPECT_TRUE(camera->SetEnumIndex("TriggerMode", 0x1'0000'0003).ok());
  EXPECT_TRUE(camera->Command("AcquisitionStart").ok());
  EXPECT_THAT(fake_.calls,
              ElementsAre("SetInt(7, FrameCount, -5)", "SetFloat(7, ExposureTime, 0.25)", "SetBool(7, Overlap, 1)",
                          "SetBool(7, Overlap, 0)", "SetString(7, Ćamera\uFFFDName, Grüße)",
                          "SetEnumString(7, TriggerMode, External Start)", "SetEnumIndex(7, TriggerMode, 3)",
                          "Command(7, AcquisitionStart)"));
  fake_.status["SetInt"] = 6;
  EXPECT_TRUE(base::Is(camera->SetInt("FrameCount", -5), ErrOutOfRange));
  fake_.status["Command"] = 5;
  EXPECT_TRUE(base::Is(camera->Command("AcquisitionStart"), ErrNotWritable));
}

// Both text reads pass the vendor a buffer of 128 units and convert what comes back. Conversion
// checks units beyond the first zero as well, and the text ends at that zero, or after 128 units
// if there is none.
TEST_F(BindingTest, TextReads) {
  auto camera = open();
  // 127 letters and the zero fill the 128 units exactly, the longest text that still has its
  // terminator.
  std::vector<AT_WC> exact(127, U'a');
  exact.push_back(0);
  std::vector<AT_WC> surrogateAfterZero = units(U"ok");
  // "ok" is padded with zeros to 100 units, so the surrogate sits at index 100, well past the end
  // of the text. The read must still fail and name position 100.
  surrogateAfterZero.resize(100, 0);
  surrogateAfterZero.push_back(0xD800);
  std::vector<AT_WC> tooHigh = units(U"abcde");
  // One above the highest code point, at index 5 after the five letters.
  tooHigh.push_back(0x110000);
  struct Row {
    const char* label;
    std::vector<AT_WC> units;
    std::string text;
    // Empty when the conversion is expected to succeed. Otherwise it is the common tail of two
    // messages, as the two reads put different words in front of it.
    std::string conversionError;
  };
  const Row rows[] = {
      {"plain", units(U"Simulated sCMOS"), "Simulated sCMOS", ""},
      {"127 units and zero", exact, std::string(127, 'a'), ""},
      {"128 units without zero", std::vector<AT_WC>(128, U'b'), std::string(128, 'b'), ""},
      {"beyond ASCII", units(U"µm · 😀"), "µm · 😀", ""},
      {"empty", {}, "", ""},
      {"surrogate after the zero", surrogateAfterZero, "", "Invalid rune at position 100"},
      {"above U+10FFFF", tooHigh, "", "Invalid rune at position 5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fake_.text = row.units;
    fake_.calls.clear();
    auto text = camera->GetString("CameraModel");
    auto option = camera->GetEnumStringByIndex("PixelEncoding", 0x1'0000'0002);
    // The binding has to hand over a cleared buffer, so that leftovers are not read as text when
    // the vendor writes less than 128 units.
    EXPECT_TRUE(fake_.textBufferZeroed);
    EXPECT_THAT(fake_.calls,
                ElementsAre("GetString(7, CameraModel, 128)", "GetEnumStringByIndex(7, PixelEncoding, 2, 128)"));
    if (row.conversionError.empty()) {
      EXPECT_EQ(text, row.text);
      EXPECT_EQ(option, row.text);
    } else {
      EXPECT_EQ(text.error().message(), "could not convert to string: " + row.conversionError);
      EXPECT_EQ(option.error().message(), "could not convert to enum string: " + row.conversionError);
    }
  }
  fake_.status["GetString"] = 18;
  EXPECT_TRUE(base::Is(camera->GetString("CameraModel").error(), ErrStringNotAvailable));
}

// The current option's text takes two vendor calls, and the index from the first, here 2, is the
// argument of the second. If the first fails, its error is returned and the second call is not
// made.
TEST_F(BindingTest, GetEnumStringReadsIndexThenText) {
  auto camera = open();
  fake_.intOut = 2;
  fake_.text = units(U"Mono16");
  EXPECT_EQ(camera->GetEnumString("PixelEncoding"), "Mono16");
  EXPECT_THAT(fake_.calls,
              ElementsAre("GetEnumIndex(7, PixelEncoding)", "GetEnumStringByIndex(7, PixelEncoding, 2, 128)"));

  fake_.calls.clear();
  fake_.status["GetEnumIndex"] = 2;
  EXPECT_EQ(camera->GetEnumString("PixelEncoding").error().message(), "ANDOR3 SDK ERROR (2): NOTIMPLEMENTED");
  EXPECT_THAT(fake_.calls, ElementsAre("GetEnumIndex(7, PixelEncoding)"));
}

TEST_F(BindingTest, QueueAndFlush) {
  auto camera = open();
  std::vector<std::uint8_t> buffer(4104);
  EXPECT_TRUE(camera->QueueBuffer(buffer).ok());
  fake_.status["QueueBuffer"] = 16;
  // The span starts one byte into the buffer and is 4103 bytes long. The alignment error comes
  // from the vendor's status 16; the binding passes the pointer on as given, which the log and the
  // queued list confirm.
  EXPECT_TRUE(base::Is(camera->QueueBuffer(std::span(buffer).subspan(1)), ErrInvalidAlignment));
  EXPECT_TRUE(camera->FlushBuffers().ok());
  fake_.status["Flush"] = 12;
  EXPECT_TRUE(base::Is(camera->FlushBuffers(), ErrInvalidHandle));
  EXPECT_THAT(fake_.calls, ElementsAre("QueueBuffer(7, 4104)", "QueueBuffer(7, 4103)", "Flush(7)", "Flush(7)"));
  // The fake records a buffer even when it reports failure, so both attempts are listed with the
  // exact address and size.
  EXPECT_THAT(fake_.queued, ElementsAre(std::pair(buffer.data(), 4104), std::pair(buffer.data() + 1, 4103)));
}

TEST_F(BindingTest, WaitBufferTimeoutInWholeMilliseconds) {
  auto camera = open();
  fake_.status["WaitBuffer"] = 13;
  // The timeout is cut, not rounded, to whole milliseconds: 1900us gives 1 and 500us gives 0. The
  // count is then reduced to its low 32 bits, so 2^32 + 5 ms becomes 5. That row still fits in
  // signed 64-bit nanoseconds, at about 4.3e18.
  const std::pair<std::chrono::nanoseconds, std::string> rows[] = {
      {50ms, "WaitBuffer(7, 50)"},
      {1900us, "WaitBuffer(7, 1)"},
      {500us, "WaitBuffer(7, 0)"},
      {0ns, "WaitBuffer(7, 0)"},
      {(1LL << 32) * 1ms + 5ms, "WaitBuffer(7, 5)"},
  };
  for (const auto& [timeout, call] : rows) {
    SCOPED_TRACE(call);
    fake_.calls.clear();
    auto frame = camera->WaitBuffer(timeout);
    ASSERT_FALSE(frame.has_value());
    EXPECT_TRUE(base::Is(frame.error(), ErrTimedOut));
    // Nothing came back, so nothing is re-queued.
    EXPECT_THAT(fake_.calls, ElementsAre(call));
  }
}

TEST_F(BindingTest, WaitBufferCopiesAndRequeues) {
  auto camera = open();
  std::vector<std::uint8_t> buffer(8192);
  // Neighbouring bytes differ, so a copy taken from the wrong offset would not match.
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 7);
  // The filled memory starts 8 bytes into the allocation, which shows that the binding uses the
  // address the vendor reported and not the start of the allocation.
  fake_.waitData = buffer.data() + 8;
  fake_.waitSize = 4096;

  auto frame = camera->WaitBuffer(50ms);
  ASSERT_TRUE(frame.has_value()) << frame.error().message();
  EXPECT_EQ(*frame, std::vector<std::uint8_t>(buffer.begin() + 8, buffer.begin() + 8 + 4096));
  // The frame has storage of its own. This has to hold because the buffer is already queued again
  // when WaitBuffer returns.
  EXPECT_NE(frame->data(), buffer.data() + 8);
  EXPECT_THAT(fake_.calls, ElementsAre("WaitBuffer(7, 50)", "QueueBuffer(7, 4096)"));
  EXPECT_THAT(fake_.queued, ElementsAre(std::pair(buffer.data() + 8, 4096)));

  // The frame is the caller's: the camera writing its buffer again does not touch it.
  buffer[8] ^= 0xff;
  EXPECT_EQ((*frame)[0], static_cast<std::uint8_t>(8 * 7));

  fake_.calls.clear();
  // With the re-queue failing, the caller gets the error and no frame, even though the wait itself
  // succeeded.
  fake_.status["QueueBuffer"] = 15;
  auto lost = camera->WaitBuffer(50ms);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().message(), "ANDOR3 SDK ERROR (15): INVALIDSIZE");
  EXPECT_THAT(fake_.calls, ElementsAre("WaitBuffer(7, 50)", "QueueBuffer(7, 4096)"));

  fake_.status.clear();
  fake_.status["WaitBuffer"] = 17;
  EXPECT_TRUE(base::Is(camera->WaitBuffer(50ms).error(), ErrComm));
}

// A filled buffer comes back as the camera gave it, and stays the caller's:
// nothing is queued again.
TEST_F(BindingTest, WaitFilledLendsTheCamerasBuffer) {
  auto camera = open();
  std::vector<std::uint8_t> buffer(8192);
  fake_.waitData = buffer.data() + 8;
  fake_.waitSize = 4096;
  auto filled = camera->WaitFilled(50ms);
  ASSERT_TRUE(filled.has_value()) << filled.error().message();
  // The address is the camera's own, so there is no copy and the data is valid just as long as the
  // underlying buffer. To let the camera fill it again, the caller has to queue it.
  EXPECT_EQ(filled->data(), buffer.data() + 8);
  EXPECT_EQ(filled->size(), 4096u);
  EXPECT_THAT(fake_.calls, ElementsAre("WaitBuffer(7, 50)"));
  EXPECT_TRUE(fake_.queued.empty());

  fake_.status["WaitBuffer"] = 13;
  EXPECT_TRUE(base::Is(camera->WaitFilled(1900us).error(), ErrTimedOut));
  // The log was not cleared after the first wait, so only the last entry is compared. 1900us is
  // cut to 1 ms here too.
  EXPECT_EQ(fake_.calls.back(), "WaitBuffer(7, 1)");
  fake_.status["WaitBuffer"] = 17;
  EXPECT_TRUE(base::Is(camera->WaitFilled(50ms).error(), ErrComm));
}

// The frame is made while the camera's buffer is out; whatever becomes of
// it, the buffer goes back with the address and size the camera gave.
TEST_F(BindingTest, WaitBufferCopyOutAlwaysRequeues) {
  auto camera = open();
  std::vector<std::uint8_t> buffer(8192);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i * 7);
  fake_.waitData = buffer.data() + 8;
  fake_.waitSize = 4096;

  // Kept as one object so that the test can ask with SameAs whether this very error came back, and
  // not merely one with equal text.
  const base::Error packing = base::Error::New("frame buffer too short: need 5000 bytes, got 4096");
  enum class Outcome { kFrame, kError, kThrow };
  struct Case {
    const char* label;
    Outcome copyOut;
    int queueStatus;
    std::string error;  // empty: the frame comes back
  };
  // The rows fix which failure wins. A copy-out error outranks a re-queue error, and a re-queue
  // error outranks a finished frame. An exception is turned into an error that carries its text.
  const Case cases[] = {
      {"frame made, re-queued", Outcome::kFrame, 0, ""},
      {"copy-out fails", Outcome::kError, 0, packing.message()},
      {"copy-out and re-queue fail", Outcome::kError, 15, packing.message()},
      {"re-queue fails after a frame", Outcome::kFrame, 15, "ANDOR3 SDK ERROR (15): INVALIDSIZE"},
      {"copy-out throws", Outcome::kThrow, 0, "could not copy the frame out of the camera's buffer: no memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake_.calls.clear();
    fake_.queued.clear();
    // Assigned in each round, zero included, so that a 15 from the row before does not carry over.
    fake_.status["QueueBuffer"] = c.queueStatus;
    // Collects the views outside the callback, which lets the test check that it ran exactly once
    // and on which memory.
    std::vector<std::span<const std::uint8_t>> seen;
    auto frame = camera->WaitBuffer(50ms, [&](std::span<const std::uint8_t> view) -> base::Result<Bytes> {
      seen.push_back(view);
      // The camera still holds nothing: the buffer is not queued yet.
      EXPECT_TRUE(fake_.queued.empty());
      if (c.copyOut == Outcome::kThrow) throw std::runtime_error("no memory");
      if (c.copyOut == Outcome::kError) return base::Fail(packing);
      // The view covers buffer[8] to buffer[4103], so its first and last bytes are 56 and 28721
      // mod 256 = 49. Together they pin down both ends of the view.
      return Bytes{view.front(), view.back()};
    });

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].data(), buffer.data() + 8) << "the camera's own buffer, not a copy";
    EXPECT_EQ(seen[0].size(), 4096u);
    // The same two calls are expected in each row: the buffer goes back even when copy-out fails
    // or throws, otherwise the camera would have one buffer fewer after such a frame.
    EXPECT_THAT(fake_.calls, ElementsAre("WaitBuffer(7, 50)", "QueueBuffer(7, 4096)"));
    EXPECT_THAT(fake_.queued, ElementsAre(std::pair(buffer.data() + 8, 4096)));
    if (c.error.empty()) {
      ASSERT_TRUE(frame.has_value()) << frame.error().message();
      EXPECT_EQ(*frame, (Bytes{static_cast<std::uint8_t>(8 * 7), static_cast<std::uint8_t>(4103 * 7)}));
    } else {
      ASSERT_FALSE(frame.has_value());
      EXPECT_EQ(frame.error().message(), c.error);
      // True for the two rows where copy-out returned the error, false where the re-queue or the
      // exception supplied it.
      EXPECT_EQ(frame.error().SameAs(packing), c.copyOut == Outcome::kError) << "copy-out's error comes back unchanged";
    }
  }

  // Nothing came: no copy-out and nothing to re-queue.
  fake_.calls.clear();
  fake_.status.clear();
  fake_.status["WaitBuffer"] = 13;
  // Starts false and is set inside the callback, so it shows whether a timed-out wait ran the
  // copy-out.
  bool called = false;
  auto timedOut = camera->WaitBuffer(50ms, [&](std::span<const std::uint8_t>) -> base::Result<Bytes> {
    called = true;
    return Bytes();
  });
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(base::Is(timedOut.error(), ErrTimedOut));
  EXPECT_FALSE(called);
  EXPECT_THAT(fake_.calls, ElementsAre("WaitBuffer(7, 50)"));
}

}  // namespace
}  // namespace lumrake::andor3sdk
