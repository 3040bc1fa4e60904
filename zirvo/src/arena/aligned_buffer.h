#pragma once
// A 64-byte-aligned, zero-filled heap block: a runner's arena block (elements are bytes) and
// its frame history (elements are float).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

namespace zirvo::arena {

// Why an AlignedBuffer could not be made. The names are also the text shown when it is reported.
enum class AlignedAllocError : uint8_t { TooManyElements, OutOfMemory, ZeroAlloc, InvalidAlign };

// "TooManyElements", "OutOfMemory", "ZeroAlloc" or "InvalidAlign".
std::string_view name(AlignedAllocError error) noexcept;

class AlignedBuffer;
using AlignedBufferResult = std::variant<AlignedBuffer, AlignedAllocError>;

class AlignedBuffer {
 public:
  static constexpr uint64_t kAlignment = 64;

  // A buffer of `count` elements of `element_size` bytes, zero-filled. A count of 0 is raised
  // to 1, so a zero-size request never reaches the allocator.
  //   TooManyElements  count * element_size leaves the signed 64-bit range
  //   InvalidAlign     the byte size rounded up to 64 would leave that range
  //   ZeroAlloc        element_size is 0 (nothing to allocate)
  //   OutOfMemory      the system has no block of that size
  static AlignedBufferResult create(uint64_t count, uint64_t element_size) noexcept;

  // As `create`, but a failure stops the program with "aligned allocation failed: {kind}".
  static AlignedBuffer create_or_stop(uint64_t count, uint64_t element_size) noexcept;

  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  AlignedBuffer(AlignedBuffer&& other) noexcept;
  AlignedBuffer& operator=(AlignedBuffer&& other) noexcept;
  ~AlignedBuffer();

  uint64_t alignment() const noexcept { return alignment_; }
  uint64_t size_bytes() const noexcept { return size_; }
  uint64_t count() const noexcept { return count_; }
  std::byte* bytes() const noexcept { return static_cast<std::byte*>(ptr_); }
  float* floats() const noexcept { return static_cast<float*>(ptr_); }

 private:
  AlignedBuffer(uint64_t size, void* ptr, uint64_t count) noexcept
      : size_(size), ptr_(ptr), count_(count) {}

  uint64_t alignment_ = kAlignment;
  uint64_t size_ = 0;
  void* ptr_ = nullptr;
  uint64_t count_ = 0;
};

}  // namespace zirvo::arena
