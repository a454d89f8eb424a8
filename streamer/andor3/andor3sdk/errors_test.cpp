/*
 * Checks the status table from both sides: each listed code must come back from checkError as its
 * named error, and codes outside the list must come back as plain errors. The expected texts are
 * partly built from the table and partly written out by hand, so a misspelt name in the list
 * cannot confirm itself. The last test covers identity, which has to survive wrapping.
 */
#include "streamer/andor3/andor3sdk/errors.hpp"

#include <gtest/gtest.h>

#include <set>

namespace lumrake::andor3sdk {
namespace {

TEST(CheckErrorTest, EveryKnownCodeIsItsNamedError) {
  std::set<std::int64_t> codes;
  std::set<std::string_view> names;
  ASSERT_FALSE(KnownStatuses().empty());
  for (const KnownStatus& known : KnownStatuses()) {
    SCOPED_TRACE(known.code);
    // insert reports false in second when the value is already in the set, which is how a repeated
    // code or name shows up.
    EXPECT_TRUE(codes.insert(known.code).second) << "code listed twice";
    EXPECT_FALSE(known.name.empty());
    EXPECT_TRUE(names.insert(known.name).second) << "name listed twice: " << known.name;
    ASSERT_NE(known.error, nullptr);

    const std::string text = fmt::format("ANDOR3 SDK ERROR ({}): {}", known.code, known.name);
    EXPECT_EQ(known.error->message(), text);
    const base::Error err = checkError(known.code);
    EXPECT_EQ(err.message(), text);
    EXPECT_TRUE(base::Is(err, *known.error));
    // This error is built afresh, so the match rests on code and name rather than on being a copy
    // of the constant.
    EXPECT_TRUE(base::Is(err, SDKError(known.code, std::string(known.name))));
  }
}

TEST(CheckErrorTest, NamesAreTheVendorsSpelling) {
  struct Row {
    const base::Error* named;
    const char* text;
  };
  // The first, the last and a few whose spelling differs from the C++ name.
  const Row rows[] = {
      {&ErrNotInitialised, "ANDOR3 SDK ERROR (1): NOTINITIALISED"},
      {&ErrReadonly, "ANDOR3 SDK ERROR (3): READONLY"},
      {&ErrNullReadonlyVar, "ANDOR3 SDK ERROR (24): NULL_READONLY_VAR"},
      {&ErrNullEvCallback, "ANDOR3 SDK ERROR (33): NULL_EVCALLBACK"},
      {&ErrNullPtrSize, "ANDOR3 SDK ERROR (36): NULL_PTRSIZE"},
      {&ErrDeviceNotFound, "ANDOR3 SDK ERROR (39): DEVICENOTFOUND"},
      {&ErrHardwareOverflow, "ANDOR3 SDK ERROR (100): HARDWARE_OVERFLOW"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.named->message(), row.text);
}

TEST(CheckErrorTest, ZeroAndUnknownCodes) {
  EXPECT_TRUE(checkError(0).ok());
  std::set<std::int64_t> known;
  for (const KnownStatus& k : KnownStatuses()) known.insert(k.code);
  // These lie outside the table's index range. The loop below adds the gaps within and just past
  // it: 40 to 99, and 101.
  std::vector<std::int64_t> unknown{-1, 0x7fffffff, 1000};
  for (std::int64_t code = 1; code <= 101; ++code) {
    if (!known.contains(code)) unknown.push_back(code);
  }
  for (std::int64_t code : unknown) {
    SCOPED_TRACE(code);
    base::Error err = checkError(code);
    EXPECT_EQ(err.message(), fmt::format("UNKNOWN ERROR ({})", code));
    // An empty domain shows that an unknown code yields a plain error, not one in the SDK's
    // domain.
    EXPECT_EQ(err.domain(), "");
  }
}

TEST(CheckErrorTest, NamedErrorsSurviveWrapping) {
  base::Error wrapped = base::Wrapf(checkError(13), "wait for frame {}", 7);
  EXPECT_EQ(wrapped.message(), "wait for frame 7: ANDOR3 SDK ERROR (13): TIMEDOUT");
  EXPECT_TRUE(base::Is(wrapped, ErrTimedOut));
  EXPECT_FALSE(base::Is(wrapped, ErrComm));
  // Same code, different name: not the same error.
  EXPECT_FALSE(base::Is(wrapped, SDKError(13, "COMM")));
  EXPECT_FALSE(base::Is(wrapped, ErrClosed));

  EXPECT_EQ(ErrClosed.message(), "must call Open first");
  EXPECT_TRUE(base::Is(base::Wrapf(ErrClosed, "read"), ErrClosed));
  // Equal text is not enough for an error made with New: a second one with the same message is a
  // different error.
  EXPECT_FALSE(base::Is(base::Error::New("must call Open first"), ErrClosed));
}

}  // namespace
}  // namespace lumrake::andor3sdk
