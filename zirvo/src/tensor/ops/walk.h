#pragma once
// Row-major walk over the four shape slots of a tensor, yielding element offsets
// (sum of index * stride). Offsets are computed in wrapping unsigned arithmetic: a negative or
// absurd offset shows up as a value at or above the tensor's len, which every caller checks
// before touching an element.

#include <cstdint>

#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::tensor::ops::detail {

class Walk {
 public:
  Walk(const shape::Shape& shape, const strides::Strides& strides) noexcept {
    done_ = false;
    for (int k = 0; k < 4; ++k) {
      extent_[k] = shape[k];
      stride_[k] = static_cast<uint64_t>(strides[k]);
      index_[k] = 0;
      if (extent_[k] == 0) done_ = true;
    }
  }
  explicit Walk(const Tensor& t) noexcept : Walk(t.shape, t.strides) {}

  bool done() const noexcept { return done_; }
  uint64_t offset() const noexcept { return offset_; }
  uint64_t index(int slot) const noexcept { return index_[slot]; }

  void next() noexcept {
    for (int k = 3; k >= 0; --k) {
      index_[k] += 1;
      offset_ += stride_[k];
      if (index_[k] < extent_[k]) return;
      offset_ -= index_[k] * stride_[k];
      index_[k] = 0;
    }
    done_ = true;
  }

 private:
  uint64_t extent_[4];
  uint64_t stride_[4];
  uint64_t index_[4];
  uint64_t offset_ = 0;
  bool done_;
};

// Stops with "range end index {n} out of range for slice of length {len}" when n > len.
inline void check_range_end(uint64_t n, uint64_t len) noexcept {
  if (n > len) [[unlikely]] {
    fatal_format("range end index %llu out of range for slice of length %llu",
                 static_cast<unsigned long long>(n), static_cast<unsigned long long>(len));
  }
}

// Product of the four shape slots, "capacity overflow" when it does not fit.
inline uint64_t slot_count(const shape::Shape& shape) noexcept {
  auto n = shape.checked_count();
  if (!n) fatal_capacity_overflow();
  return *n;
}

}  // namespace zirvo::tensor::ops::detail
