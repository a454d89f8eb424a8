/*
 * Checks the texts that wrapping and annotating build, the cause chain behind them, and the two
 * ways errors match: plain ones by node, coded ones by value. A named error at file scope plays
 * the part of one declared once and recognised later through its wrappers.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace lumrake::base {
namespace {

const Error ErrNamed = Error::New("named failure");

Result<int> failing() { return Fail(Wrapf(ErrNamed, "reading {} of {}", 3, "frames")); }

TEST(ErrorTest, WrapBuildsContextColonCauseAndKeepsTheChain) {
  auto r = failing();
  ASSERT_FALSE(r.has_value());
  Error outer = Wrapf(r.error(), "acquisition");
  EXPECT_EQ(outer.message(), "acquisition: reading 3 of frames: named failure");
  EXPECT_EQ(outer.cause().message(), "reading 3 of frames: named failure");
  EXPECT_TRUE(Is(outer, ErrNamed));
  EXPECT_TRUE(Is(outer, r.error()));
  // The search goes only from an error towards its causes, so an inner error does not match its
  // wrapper.
  EXPECT_FALSE(Is(r.error(), outer));
  EXPECT_EQ(fmt::format("error: {}", outer), "error: acquisition: reading 3 of frames: named failure");
}

TEST(ErrorTest, AnnotateAppendsANoteAndKeepsTheChain) {
  Error timedOut = Error::Coded("sdk", 13, "AT_ERR_TIMEDOUT");
  Error noted = Wrapf(Error::Annotate(Wrapf(timedOut, "waiting"), "(after 5 s)"), "acquisition");
  EXPECT_EQ(noted.message(), "acquisition: waiting: AT_ERR_TIMEDOUT (after 5 s)");
  // The outer node's cause is the annotated error, and that one's cause is the "waiting" error,
  // whose text the note left unchanged.
  EXPECT_EQ(noted.cause().cause().message(), "waiting: AT_ERR_TIMEDOUT");
  EXPECT_TRUE(Is(noted, timedOut));
  EXPECT_FALSE(Is(noted, ErrNamed));
  EXPECT_FALSE(Error::Annotate(Error(), "(note)"));
}

TEST(ErrorTest, PlainErrorsCompareByIdentityCodedOnesByValue) {
  // Same text, different error.
  EXPECT_FALSE(Is(Error::New("named failure"), ErrNamed));
  // A copy shares the node, which is all that identifies a plain error.
  Error copy = ErrNamed;
  EXPECT_TRUE(Is(copy, ErrNamed));

  Error timedOut = Error::Coded("sdk", 13, "AT_ERR_TIMEDOUT");
  EXPECT_TRUE(Is(Wrapf(Error::Coded("sdk", 13, "AT_ERR_TIMEDOUT"), "waiting"), timedOut));
  // Each of the next three differs from timedOut in one part only: code, text, then domain.
  EXPECT_FALSE(Is(Error::Coded("sdk", 12, "AT_ERR_TIMEDOUT"), timedOut));
  EXPECT_FALSE(Is(Error::Coded("sdk", 13, "other text"), timedOut));
  EXPECT_FALSE(Is(Error::Coded("other", 13, "AT_ERR_TIMEDOUT"), timedOut));
  // A plain error never equals a coded one of the same text.
  EXPECT_FALSE(Is(Error::New("AT_ERR_TIMEDOUT"), timedOut));
  EXPECT_EQ(timedOut.domain(), "sdk");
  EXPECT_EQ(timedOut.code(), 13);
}

TEST(ErrorTest, NoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.message(), "");
  EXPECT_FALSE(Wrapf(none, "context"));
  EXPECT_TRUE(Is(none, Error()));
  EXPECT_FALSE(Is(none, ErrNamed));
  // An empty target matches only an empty error, although every cause chain ends in one.
  EXPECT_FALSE(Is(ErrNamed, Error()));
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
  // An error whose text is empty is still an error.
  EXPECT_TRUE(Error::New(""));
}

}  // namespace
}  // namespace lumrake::base
