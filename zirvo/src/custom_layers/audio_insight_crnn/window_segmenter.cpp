/*
 * Computes how many segments a spectrogram yields and copies any one of them out by index, keeping
 * nothing between calls, so segments can be taken in any order.
 */
#include "zirvo/src/custom_layers/audio_insight_crnn/window_segmenter.h"

#include <algorithm>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"

namespace zirvo::custom_layers::audio_insight_crnn::spectrogram_segmenter {

using tensor::Tensor;

uint64_t SpectrogramSegmenter::segment_count(uint64_t frames) const noexcept {
  if (frames <= segment_length) return 1;
  if (segment_hop == 0) fatal("attempt to divide by zero");
  // With L = 100, hop = 40 and 190 frames, rest is 90, giving 2 + 1 + 1 = 4 segments starting at
  // 0, 40, 80 and 120. The last holds 70 real frames and 30 zero ones.
  const uint64_t rest = frames - segment_length;
  // Written without (rest + hop - 1) so that a hop near the 64-bit limit cannot wrap.
  return rest / segment_hop + (rest % segment_hop != 0 ? 1 : 0) + 1;
}

Tensor SpectrogramSegmenter::segment(arena::ArenaSet& arenas, const Tensor& x,
                                     uint64_t s) const noexcept {
  if (x.rank != 4) zirvo::fatal_index(3, x.rank);
  const uint64_t frames = x.shape[2];
  const uint64_t bins = x.shape[3];
  const uint64_t length = segment_length;
  Tensor g = arenas.heap.alloc_tensor({1, 1, bins, length});
  const uint64_t start = s * segment_hop;
  // The comparison comes first because frames - start would wrap for a start past the end; such a
  // segment is all zeros.
  const uint64_t valid = start >= frames ? 0 : std::min(length, frames - start);
  const auto time_stride = static_cast<uint64_t>(x.strides[2]);
  const auto bin_stride = static_cast<uint64_t>(x.strides[3]);
  for (uint64_t f = 0; f < bins; ++f) {
    float* row = g.data + f * length;
    for (uint64_t t = 0; t < valid; ++t) {
      const uint64_t at = (start + t) * time_stride + f * bin_stride;
      zirvo::check_index(at, x.len);
      row[t] = x.data[at];
    }
    std::fill(row + valid, row + length, 0.0f);
  }
  return g;
}

}  // namespace zirvo::custom_layers::audio_insight_crnn::spectrogram_segmenter
