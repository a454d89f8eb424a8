/*
 * Keeps errors as immutable nodes linked by shared pointers: wrapping or annotating puts a new
 * node, holding the whole composed text, in front of the cause's node. Is walks that chain and
 * leaves each comparison to SameAs. No node means no error, and the accessors answer for it with
 * empty values.
 */
#include "base/error.hpp"

namespace lumrake::base {

Error Error::New(std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  return Error(std::move(node));
}

Error Error::Coded(std::string_view domain, std::int64_t code, std::string message) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->domain = std::string(domain);
  node->code = code;
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  if (!cause) return Error();
  // The new node has no domain or code, so those of a wrapped coded error are reached through
  // cause().
  auto node = std::make_shared<Node>();
  node->message = fmt::format("{}: {}", context, cause.message());
  node->cause = cause.node_;
  return Error(std::move(node));
}

Error Error::Annotate(const Error& cause, std::string_view note) {
  if (!cause) return Error();
  auto node = std::make_shared<Node>();
  node->message = fmt::format("{} {}", cause.message(), note);
  node->cause = cause.node_;
  return Error(std::move(node));
}

const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

std::string_view Error::domain() const { return node_ ? std::string_view(node_->domain) : std::string_view(); }

std::int64_t Error::code() const { return node_ ? node_->code : 0; }

bool Error::SameAs(const Error& target) const {
  if (!node_ || !target.node_) return node_ == target.node_;
  if (node_ == target.node_) return true;
  // Two plain errors with equal text would otherwise match below, as both have an empty domain and
  // code 0.
  if (target.node_->domain.empty()) return false;
  return node_->domain == target.node_->domain && node_->code == target.node_->code &&
         node_->message == target.node_->message;
}

bool Is(const Error& err, const Error& target) {
  // The loop never runs for an empty err, so this case is settled here.
  if (!target) return !err;
  for (Error e = err; e; e = e.cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

}  // namespace lumrake::base
