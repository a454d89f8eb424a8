// A run of bytes (frame data, compressed streams, stream message parts), and
// a read-only view of one that is shared without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace lumrake::base {

using Bytes = std::vector<std::uint8_t>;

// Read-only bytes kept alive by an owner that every copy shares: the bytes
// stay valid and unchanged while any copy lives, and whatever the owner's
// release does (free a vector, give a camera buffer back to its pool) runs
// when the last copy is gone, on that copy's thread. Copying never copies
// the bytes. The default is empty, with no owner.
class SharedBytes {
 public:
  SharedBytes() = default;
  // bytes, inside memory that owner keeps alive.
  SharedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}
  // A whole vector; null gives an empty run.
  template <typename Vector>
  requires std::is_same_v<std::remove_const_t<Vector>, Bytes> SharedBytes(
      std::shared_ptr<Vector> bytes)  // NOLINT(google-explicit-constructor): a vector is shared bytes
      : bytes_(bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>()) {
    owner_ = std::move(bytes);
  }

  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> span() const { return bytes_; }
  const std::uint8_t* begin() const { return bytes_.data(); }
  const std::uint8_t* end() const { return bytes_.data() + bytes_.size(); }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  // The holders of the owner now (0 without one).
  long use_count() const { return owner_.use_count(); }
  // Lets go of the bytes; the owner's release runs when this was the last copy.
  void reset() {
    owner_.reset();
    bytes_ = {};
  }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> bytes_;
};

// A copy of bytes, shared.
inline SharedBytes CopyShared(std::span<const std::uint8_t> bytes) {
  return SharedBytes(std::make_shared<const Bytes>(bytes.begin(), bytes.end()));
}

}  // namespace lumrake::base
