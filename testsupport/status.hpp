// GoogleTest assertions on base::Error and base::Result values.
//
//   EXPECT_OK(expr) / ASSERT_OK(expr): expr (an Error or a Result) holds no
//     error; a failure prints the error's text.
//   EXPECT_ERROR(expr, text) / ASSERT_ERROR(expr, text): expr holds an error
//     whose full text is exactly text; a failure prints both texts (or says
//     that there was no error).
// All four take more context streamed in with <<.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string_view>

#include "base/error.hpp"

namespace lumrake::testsupport {

inline base::Error ErrorOf(const base::Error& err) { return err; }
template <typename T>
base::Error ErrorOf(const std::expected<T, base::Error>& result) {
  return result ? base::Error() : result.error();
}

// Predicate formatters behind the macros.
template <typename T>
::testing::AssertionResult IsOk(const char* expr, const T& value) {
  const base::Error err = ErrorOf(value);
  if (!err) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " failed: " << err.message();
}

template <typename T>
::testing::AssertionResult HasError(const char* expr, const char* /*textExpr*/, const T& value, std::string_view text) {
  const base::Error err = ErrorOf(value);
  if (!err) return ::testing::AssertionFailure() << expr << " gave no error, want \"" << text << "\"";
  if (err.message() == text) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " gave the error\n  \"" << err.message() << "\"\nwant\n  \"" << text
                                       << "\"";
}

}  // namespace lumrake::testsupport

#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::lumrake::testsupport::IsOk, expr)
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::lumrake::testsupport::IsOk, expr)
#define EXPECT_ERROR(expr, text) EXPECT_PRED_FORMAT2(::lumrake::testsupport::HasError, expr, text)
#define ASSERT_ERROR(expr, text) ASSERT_PRED_FORMAT2(::lumrake::testsupport::HasError, expr, text)
