#include "zirvo/src/custom_layers/common/deep_filter.h"

#include <cinttypes>

#include "zirvo/src/base/fatal_format.h"

namespace zirvo::custom_layers::common::complex_spectrogram_filter {

using tensor::Tensor;

namespace {

// Element [i0, i1, i2, i3] of a tensor through its four stride slots, checked against its len.
// The offset is formed in 128 bits so that no stride product can wrap into range.
float at(const Tensor& t, uint64_t i0, uint64_t i1, uint64_t i2, uint64_t i3) {
  const __int128 offset =
      static_cast<__int128>(i0) * t.strides[0] + static_cast<__int128>(i1) * t.strides[1] +
      static_cast<__int128>(i2) * t.strides[2] + static_cast<__int128>(i3) * t.strides[3];
  if (offset < 0 || offset >= static_cast<__int128>(t.len)) {
    fatal_index(offset < 0 ? UINT64_MAX : static_cast<uint64_t>(offset), t.len);
  }
  return t.data[static_cast<uint64_t>(offset)];
}

// Whether every element [i0 < n0, i1 < n1, i2 < n2, i3 < n3] of a tensor lies inside it: the
// offsets are affine in the indices, so the lowest and highest are at corners of the box,
// summed in 128 bits per slot's sign.
bool box_inside(const Tensor& t, uint64_t n0, uint64_t n1, uint64_t n2, uint64_t n3) {
  const uint64_t n[4] = {n0, n1, n2, n3};
  __int128 lo = 0, hi = 0;
  for (int k = 0; k < 4; ++k) {
    if (n[k] == 0) return true;
    const __int128 reach = static_cast<__int128>(n[k] - 1) * t.strides[k];
    if (reach < 0) lo += reach;
    else hi += reach;
  }
  return lo >= 0 && hi < static_cast<__int128>(t.len);
}

}  // namespace

Tensor complex_spectrogram_filter(arena::ArenaSet& arenas, Tensor s, Tensor c) noexcept {
  if (s.rank != 4) fatal_index(3, s.rank);
  const uint64_t batch = s.shape[0], bins = s.shape[2], frames = s.shape[3];
  // Offsets alone would not catch a short axis: tap t of bin f past the last tap is the first
  // tap of bin f + 1, still inside the tensor.
  if (s.shape[1] != 2 || c.rank != 4 || c.shape[0] < batch || c.shape[1] != 2 ||
      c.shape[2] < bins || c.shape[3] < frames) {
    fatal_format("deep filter coefficients [%" PRIu64 ", %" PRIu64 ", %" PRIu64 ", %" PRIu64
                 "] do not cover the spectrum [%" PRIu64 ", %" PRIu64 ", %" PRIu64 ", %" PRIu64 "]",
                 c.shape[0], c.shape[1], c.shape[2], c.shape[3], s.shape[0], s.shape[1], bins,
                 frames);
  }
  Tensor out = arenas.heap.alloc_tensor({batch, 2, bins, 1});
  const uint64_t count = out.element_count();
  for (uint64_t i = 0; i < count; ++i) out.data[i] = 0.0f;
  // When every element the taps read lies inside both tensors (the usual case: one check of
  // each tensor's corners), the taps run without per-element checks; otherwise each element
  // is checked in order and the first one outside stops the program. The sums are updated in
  // the output as always: kept in registers, the compiler would swap the adds' operands,
  // which keeps every number but not which of two NaNs comes out.
  if (box_inside(c, batch, 2, bins, frames) && box_inside(s, batch, 2, bins, frames)) {
    const int64_t c0 = c.strides[0], c1 = c.strides[1], c2 = c.strides[2], c3 = c.strides[3];
    const int64_t s0 = s.strides[0], s1 = s.strides[1], s2 = s.strides[2], s3 = s.strides[3];
    for (uint64_t b = 0; b < batch; ++b) {
      for (uint64_t f = 0; f < bins; ++f) {
        const int64_t bi = static_cast<int64_t>(b), fi = static_cast<int64_t>(f);
        const float* cr = c.data + bi * c0 + fi * c2;
        const float* ci = cr + c1;
        const float* sr = s.data + bi * s0 + fi * s2;
        const float* si = sr + s1;
        float& re = out.data[b * 2 * bins + f];
        float& im = out.data[b * 2 * bins + bins + f];
        for (int64_t t = 0; t < static_cast<int64_t>(frames); ++t) {
          const float c_re = cr[t * c3], c_im = ci[t * c3];
          const float s_re = sr[t * s3], s_im = si[t * s3];
          re = (c_re * s_re - c_im * s_im) + re;
          im = (c_im * s_re + c_re * s_im) + im;
        }
      }
    }
    c.release();
    s.release();
    return out;
  }
  for (uint64_t b = 0; b < batch; ++b) {
    for (uint64_t f = 0; f < bins; ++f) {
      float& re = out.data[b * 2 * bins + f];
      float& im = out.data[b * 2 * bins + bins + f];
      for (uint64_t t = 0; t < frames; ++t) {
        const float c_re = at(c, b, 0, f, t), c_im = at(c, b, 1, f, t);
        const float s_re = at(s, b, 0, f, t), s_im = at(s, b, 1, f, t);
        re = (c_re * s_re - c_im * s_im) + re;
        im = (c_im * s_re + c_re * s_im) + im;
      }
    }
  }
  c.release();
  s.release();
  return out;
}

}  // namespace zirvo::custom_layers::common::complex_spectrogram_filter
