// The error value used everywhere: empty when all is well, otherwise a
// message and an optional cause. Cheap to copy (one shared pointer).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace lumrake::base {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // A plain error. Copies of it are the same error for Is (identity), so a
  // named error declared once can be recognised after wrapping.
  static Error New(std::string message);

  // An error identified by value: two coded errors with the same domain,
  // code and message are the same error for Is.
  static Error Coded(std::string_view domain, std::int64_t code, std::string message);

  // "context: cause", keeping cause for Is. Wrapping no error gives no error.
  static Error Wrap(std::string_view context, const Error& cause);

  // "cause note": cause's text, a space and note, keeping cause for Is; for
  // a detail that must follow the cause's text rather than come before it.
  // Annotating no error gives no error.
  static Error Annotate(const Error& cause, std::string_view note);

  // True when this holds an error.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text; empty when there is no error.
  const std::string& message() const;
  // The wrapped error, or no error.
  Error cause() const;
  // Domain and code of a coded error ("" and 0 otherwise).
  std::string_view domain() const;
  std::int64_t code() const;

  // True when this error itself (not its causes) is target.
  bool SameAs(const Error& target) const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::string domain;
    std::int64_t code = 0;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Walks err and its causes and reports whether any of them is target.
bool Is(const Error& err, const Error& target);

// A value or the error that prevented it: std::expected, but the compiler
// warns when a caller drops one unread.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

// Error::New(fmt::format(...)).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Error::Wrap(fmt::format(...), cause): the %w of a message "...: %w".
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), cause);
}

// std::unexpected(err), for returning an error as a Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace lumrake::base

// An error formats as its text ("<nil>" when there is none).
template <>
struct fmt::formatter<lumrake::base::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const lumrake::base::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err ? std::string_view(err.message()) : std::string_view("<nil>"),
                                                    ctx);
  }
};
