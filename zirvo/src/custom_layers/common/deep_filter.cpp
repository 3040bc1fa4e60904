#include "zirvo/src/custom_layers/common/deep_filter.h"

#include <cinttypes>

#include "zirvo/src/base/fatal_format.h"

namespace zirvo::custom_layers::common::complex_spectrogram_filter {

using tensor::Tensor;

namespace {

// Element [i0, i1, i2, i3] of a tensor through its four stride slots, checked against its len.
// The offset is formed in 128 bits so that no stride product can wrap into range.
float at(const Tensor& t, uint64_t i0, uint64_t i1, uint64_t i2, uint64_t i3) {
  const __int128 offset = static_cast<__int128>(i0) * t.strides[0] +
                          static_cast<__int128>(i1) * t.strides[1] +
                          static_cast<__int128>(i2) * t.strides[2] +
                          static_cast<__int128>(i3) * t.strides[3];
  if (offset < 0 || offset >= static_cast<__int128>(t.len)) {
    fatal_index(offset < 0 ? UINT64_MAX : static_cast<uint64_t>(offset), t.len);
  }
  return t.data[static_cast<uint64_t>(offset)];
}

// The elements [i0, i1, i2, 0 .. n) of a tensor when all of them lie inside it (their offsets
// run monotonically between the two ends, both checked in 128 bits); null otherwise.
const float* row_inside(const Tensor& t, uint64_t i0, uint64_t i1, uint64_t i2, uint64_t n) {
  const __int128 first = static_cast<__int128>(i0) * t.strides[0] +
                         static_cast<__int128>(i1) * t.strides[1] +
                         static_cast<__int128>(i2) * t.strides[2];
  const __int128 last = first + static_cast<__int128>(n - 1) * t.strides[3];
  const __int128 len = t.len;
  if (first < 0 || first >= len || last < 0 || last >= len) return nullptr;
  return t.data + static_cast<uint64_t>(first);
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
                 "] do not cover the spectrum [%" PRIu64 ", %" PRIu64 ", %" PRIu64 ", %" PRIu64
                 "]",
                 c.shape[0], c.shape[1], c.shape[2], c.shape[3], s.shape[0], s.shape[1], bins,
                 frames);
  }
  Tensor out = arenas.heap.alloc_tensor({batch, 2, bins, 1});
  const uint64_t count = out.element_count();
  for (uint64_t i = 0; i < count; ++i) out.data[i] = 0.0f;
  for (uint64_t b = 0; b < batch; ++b) {
    for (uint64_t f = 0; f < bins; ++f) {
      float& re = out.data[b * 2 * bins + f];
      float& im = out.data[b * 2 * bins + bins + f];
      if (frames == 0) continue;
      // Taps of a bin whose four rows lie inside go without per-element checks; otherwise
      // each element is checked in the usual order, which stops at the same one as always.
      const float* cr = row_inside(c, b, 0, f, frames);
      const float* ci = row_inside(c, b, 1, f, frames);
      const float* sr = row_inside(s, b, 0, f, frames);
      const float* si = row_inside(s, b, 1, f, frames);
      if (cr != nullptr && ci != nullptr && sr != nullptr && si != nullptr) {
        const int64_t cs = c.strides[3], ss = s.strides[3];
        for (int64_t t = 0; t < static_cast<int64_t>(frames); ++t) {
          const float c_re = cr[t * cs], c_im = ci[t * cs];
          const float s_re = sr[t * ss], s_im = si[t * ss];
          re = (c_re * s_re - c_im * s_im) + re;
          im = (c_im * s_re + c_re * s_im) + im;
        }
        continue;
      }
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
