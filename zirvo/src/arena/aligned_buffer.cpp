/*
 * Gets zeroed blocks at 64-byte boundaries from the system and frees each one once. create turns a
 * count and an element size into a byte size, allocates, and returns either the buffer or an
 * error; create_or_stop unwraps that result and ends the program on an error. Moving a buffer
 * hands over its pointer and empties the source, so a block has one owner at a time.
 */
#include "zirvo/src/arena/aligned_buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal_format.h"

namespace zirvo::arena {

std::string_view name(AlignedAllocError error) noexcept {
  switch (error) {
    case AlignedAllocError::TooManyElements: return "TooManyElements";
    case AlignedAllocError::OutOfMemory: return "OutOfMemory";
    case AlignedAllocError::ZeroAlloc: return "ZeroAlloc";
    case AlignedAllocError::InvalidAlign: return "InvalidAlign";
  }
  return "OutOfMemory";
}

AlignedBufferResult AlignedBuffer::create(uint64_t count, uint64_t element_size) noexcept {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t n = count == 0 ? 1 : count;
  const auto bytes = checked_mul(n, element_size);
  if (!bytes || *bytes > kMax) return AlignedAllocError::TooManyElements;
  // Testing against the limit less 63 keeps the rounding below from leaving the signed range.
  if (*bytes > kMax - (kAlignment - 1)) return AlignedAllocError::InvalidAlign;
  if (*bytes == 0) return AlignedAllocError::ZeroAlloc;
  // std::aligned_alloc wants a multiple of the alignment: one element of 100 bytes takes 128, all
  // zeroed, while size_bytes() still reports 100.
  const uint64_t rounded = (*bytes + kAlignment - 1) & ~(kAlignment - 1);
  void* p = std::aligned_alloc(kAlignment, rounded);
  if (p == nullptr) return AlignedAllocError::OutOfMemory;
  std::memset(p, 0, rounded);
  return AlignedBuffer(*bytes, p, n);
}

AlignedBuffer AlignedBuffer::create_or_stop(uint64_t count, uint64_t element_size) noexcept {
  AlignedBufferResult r = create(count, element_size);
  if (auto* error = std::get_if<AlignedAllocError>(&r)) {
    const std::string_view kind = name(*error);
    fatal_format("aligned allocation failed: %.*s", static_cast<int>(kind.size()), kind.data());
  }
  return std::move(std::get<AlignedBuffer>(r));
}

AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept
    : size_(other.size_), ptr_(other.ptr_), count_(other.count_) {
  other.size_ = 0;
  // With a null pointer left behind, the source's destructor frees nothing.
  other.ptr_ = nullptr;
  other.count_ = 0;
}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
  if (this != &other) {
    // The old block has to be freed before its pointer is overwritten.
    std::free(ptr_);
    size_ = other.size_;
    ptr_ = other.ptr_;
    count_ = other.count_;
    other.size_ = 0;
    other.ptr_ = nullptr;
    other.count_ = 0;
  }
  return *this;
}

AlignedBuffer::~AlignedBuffer() { std::free(ptr_); }

}  // namespace zirvo::arena
