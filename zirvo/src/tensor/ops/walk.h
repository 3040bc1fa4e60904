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

// Whether every offset first + k * stride (k < count) lies below len, the offsets taken as the
// walk takes them (wrapping unsigned, so a stride above 2^63 steps backwards). Exact: the
// offsets of a row run monotonically between its two ends, and the wide sum cannot wrap.
inline bool row_in_range(uint64_t first, uint64_t count, uint64_t stride, uint64_t len) noexcept {
  if (count == 0) return true;
  if (first >= len) return false;
  const __int128 last = static_cast<__int128>(first) +
                        static_cast<__int128>(count - 1) * static_cast<int64_t>(stride);
  return last >= 0 && last < static_cast<__int128>(len);
}

// Copies the elements of one shape from the walk offsets of (src, src_strides) to those of
// (dst, dst_strides), in the walk's order. Slots of extent 1 are dropped and a slot whose
// stride on both sides spans exactly the slots inside it is merged into them, so the walk's
// order and offsets stay the same but its rows grow as long as both layouts allow (a slice of
// whole rows is one row per plane). Rows whose offsets all lie in range are copied without
// per-element checks, as one block when both are unit-stride; a row that reaches outside is
// copied element by element with the checks (source index first), so it stops at the same
// element with the same index error as an element-wise walk would.
inline void copy_walked(const shape::Shape& shape, const float* src,
                        const strides::Strides& src_strides, uint64_t src_len, float* dst,
                        const strides::Strides& dst_strides, uint64_t dst_len) noexcept {
  for (int k = 0; k < 4; ++k) {
    if (shape[k] == 0) return;
  }
  // Merged slots, innermost first: extent, source stride, destination stride.
  uint64_t ext[4], ss[4], ds[4];
  int m = 0;
  for (int k = 3; k >= 0; --k) {
    const uint64_t e = shape[k];
    const uint64_t sk = static_cast<uint64_t>(src_strides[k]);
    const uint64_t dk = static_cast<uint64_t>(dst_strides[k]);
    if (e == 1 && m > 0) continue;
    uint64_t merged = 0;
    if (m > 0 && ext[m - 1] == 1) {
      ext[m - 1] = e;
      ss[m - 1] = sk;
      ds[m - 1] = dk;
    } else if (m > 0 && sk == ext[m - 1] * ss[m - 1] && dk == ext[m - 1] * ds[m - 1] &&
               !__builtin_mul_overflow(ext[m - 1], e, &merged)) {
      ext[m - 1] = merged;
    } else {
      ext[m] = e;
      ss[m] = sk;
      ds[m] = dk;
      ++m;
    }
  }
  for (int k = m; k < 4; ++k) {
    ext[k] = 1;
    ss[k] = ds[k] = 0;
  }
  const uint64_t n = ext[0];
  const bool unit = ss[0] == 1 && ds[0] == 1;
  const int64_t sstep = static_cast<int64_t>(ss[0]), dstep = static_cast<int64_t>(ds[0]);
  for (uint64_t i3 = 0; i3 < ext[3]; ++i3) {
    for (uint64_t i2 = 0; i2 < ext[2]; ++i2) {
      for (uint64_t i1 = 0; i1 < ext[1]; ++i1) {
        const uint64_t so = i3 * ss[3] + i2 * ss[2] + i1 * ss[1];
        const uint64_t dof = i3 * ds[3] + i2 * ds[2] + i1 * ds[1];
        if (row_in_range(so, n, ss[0], src_len) && row_in_range(dof, n, ds[0], dst_len)) {
          const float* s = src + so;
          float* d = dst + dof;
          if (unit && n >= 16) {
            __builtin_memmove(d, s, n * sizeof(float));
          } else {
            for (int64_t k = 0; k < static_cast<int64_t>(n); ++k) d[k * dstep] = s[k * sstep];
          }
          continue;
        }
        for (uint64_t k = 0; k < n; ++k) {
          check_index(so + k * ss[0], src_len);
          check_index(dof + k * ds[0], dst_len);
          dst[dof + k * ds[0]] = src[so + k * ss[0]];
        }
      }
    }
  }
}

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
