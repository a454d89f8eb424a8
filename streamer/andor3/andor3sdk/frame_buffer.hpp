// Memory lent to the camera for one frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

namespace lumrake::andor3sdk {

// The vendor's buffer queue refuses a buffer that does not start on this
// boundary (status 16, INVALIDALIGNMENT).
inline constexpr std::size_t kBufferAlignment = 8;

// size bytes starting on a kBufferAlignment boundary, by construction (an
// aligned allocation, not whatever the default allocator happens to give).
// The bytes are not initialised. Move-only: moving keeps the address, so a
// buffer lent to the camera may move between owners.
class FrameBuffer {
 public:
  explicit FrameBuffer(std::size_t size)
      : data_(static_cast<std::uint8_t*>(::operator new (size == 0 ? 1 : size, std::align_val_t{kBufferAlignment}))),
        size_(size) {}

  std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() const { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { ::operator delete (p, std::align_val_t{kBufferAlignment}); }
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::size_t size_;
};

}  // namespace lumrake::andor3sdk
