#pragma once
// Single-threaded ring buffer for the audio path.
//
// Read and write positions count modulo twice the capacity, so a full ring and an empty one
// differ without a spare slot: stored = (write - read) mod 2C, empty when the positions are
// equal, full when stored == C; position p addresses element p mod C. Storage is made only by
// resize(); push, pop, peek, discard and clear never allocate and copy with at most two block
// moves, so they may run on the audio thread.

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "zirvo/src/base/fatal.h"

namespace qor_dsp::ringbuffer::local {

template <typename T>
class LocalRingBuffer {
  static_assert(std::is_trivially_copyable_v<T>, "ring elements are copied as plain values");

 public:
  // No storage until the first resize: every push fails, every pop finds nothing.
  LocalRingBuffer() = default;

  LocalRingBuffer(LocalRingBuffer&&) noexcept = default;
  LocalRingBuffer& operator=(LocalRingBuffer&&) noexcept = default;
  LocalRingBuffer(const LocalRingBuffer&) = delete;
  LocalRingBuffer& operator=(const LocalRingBuffer&) = delete;

  // Replaces the storage by `capacity` elements holding `prefill` zeros (the ring's resting
  // content, restored by clear()). Allocates: initialisation only. Requires prefill < capacity.
  void resize(std::size_t capacity, std::size_t prefill) {
    zirvo::check(prefill < capacity, "assertion failed: latency < capacity");
    zirvo::check(try_resize(capacity, prefill), "memory allocation failed");
  }

  // As resize(), but a capacity whose storage cannot be allocated (sizes that come from
  // outside, such as a caller's block size) returns false and leaves the ring as it was.
  [[nodiscard]] bool try_resize(std::size_t capacity, std::size_t prefill) {
    zirvo::check(prefill < capacity, "assertion failed: latency < capacity");
    // Positions run up to 2C, which must not overflow.
    if (capacity > std::numeric_limits<std::size_t>::max() / 2 / sizeof(T)) return false;
    std::unique_ptr<T[]> storage(new (std::nothrow) T[capacity]);
    if (storage == nullptr) return false;
    storage_ = std::move(storage);
    capacity_ = capacity;
    read_ = 0;
    write_ = 0;
    prefill_ = prefill;
    push_prefill();
    return true;
  }

  // Copies as many of `samples` as fit; true when all of them fitted.
  bool push(std::span<const T> samples) noexcept { return push_some(samples) == samples.size(); }

  // Copies as many of `samples` as fit and returns how many that was.
  std::size_t push_some(std::span<const T> samples) noexcept {
    const std::size_t n = std::min(samples.size(), free());
    if (n == 0) return 0;
    const std::size_t at = write_ % capacity_;
    const std::size_t first = std::min(n, capacity_ - at);
    std::copy_n(samples.data(), first, storage_.get() + at);
    std::copy_n(samples.data() + first, n - first, storage_.get());
    write_ = advance(write_, n);
    return n;
  }

  // Pushes `count` zeros (as many as fit); true when all of them fitted.
  bool push_zeros(std::size_t count) noexcept {
    const std::size_t n = std::min(count, free());
    const std::size_t at = n == 0 ? 0 : write_ % capacity_;
    const std::size_t first = std::min(n, capacity_ - at);
    std::fill_n(storage_.get() + at, first, T{});
    std::fill_n(storage_.get(), n - first, T{});
    if (n != 0) write_ = advance(write_, n);
    return n == count;
  }

  // Moves up to out.size() of the oldest elements into `out`; true when out.size() were stored.
  // When fewer were stored, those are copied to the front of `out` and the rest is untouched.
  bool pop(std::span<T> out) noexcept {
    const std::size_t n = peek(out);
    if (n != 0) read_ = advance(read_, n);
    return n == out.size();
  }

  // Copies up to out.size() of the oldest elements into `out` without consuming them;
  // returns how many were copied.
  std::size_t peek(std::span<T> out) const noexcept {
    const std::size_t n = std::min(out.size(), stored());
    if (n == 0) return 0;
    const std::size_t at = read_ % capacity_;
    const std::size_t first = std::min(n, capacity_ - at);
    std::copy_n(storage_.get() + at, first, out.data());
    std::copy_n(storage_.get(), n - first, out.data() + first);
    return n;
  }

  // Drops up to `count` of the oldest elements; returns how many were dropped.
  std::size_t discard(std::size_t count) noexcept {
    const std::size_t n = std::min(count, stored());
    if (n != 0) read_ = advance(read_, n);
    return n;
  }

  // Discards the contents and restores the prefill's zeros.
  void clear() noexcept {
    read_ = write_;
    push_prefill();
  }

  std::size_t stored() const noexcept {
    if (capacity_ == 0) return 0;
    return write_ >= read_ ? write_ - read_ : 2 * capacity_ - (read_ - write_);
  }
  std::size_t free() const noexcept { return capacity_ - stored(); }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t prefill() const noexcept { return prefill_; }
  bool has_storage() const noexcept { return storage_ != nullptr; }

  // Raw positions in [0, 2 * capacity), for tests and diagnostics.
  std::size_t read_position() const noexcept { return read_; }
  std::size_t write_position() const noexcept { return write_; }

 private:
  std::size_t advance(std::size_t position, std::size_t n) const noexcept {
    // position < 2C and n <= C, so one subtraction brings the sum back into range.
    const std::size_t next = position + n;
    return next >= 2 * capacity_ ? next - 2 * capacity_ : next;
  }

  void push_prefill() noexcept {
    zirvo::check(push_zeros(prefill_), "Ringbuf should be large enough!");
  }

  std::unique_ptr<T[]> storage_;
  std::size_t read_ = 0;
  std::size_t write_ = 0;
  std::size_t capacity_ = 0;
  std::size_t prefill_ = 0;
};

}  // namespace qor_dsp::ringbuffer::local
