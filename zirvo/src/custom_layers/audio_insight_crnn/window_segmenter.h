#pragma once
// Cuts a magnitude spectrogram [1, 1, frames, F] into fixed-length segments of L frames that
// start every `segment_hop` frames. A spectrogram of at most L frames is one segment; a longer
// one gives ceil((frames - L) / hop) + 1, the last zero-padded at its end. Each segment comes
// out transposed, [1, 1, F, L] (height = frequency, width = time), as the segment CNN reads it.

#include <cstdint>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::audio_insight_crnn::spectrogram_segmenter {

struct SpectrogramSegmenter {
  uint64_t segment_length;  // L
  uint64_t segment_hop;

  // Number of segments for `frames` frames; a zero hop with more than L frames stops with
  // "attempt to divide by zero".
  uint64_t segment_count(uint64_t frames) const noexcept;

  // Segment s of x ([1, 1, frames, F], read through its strides) as a new heap tensor
  // [1, 1, F, L]: element [f][t] is x[s hop + t][f] for the frames that exist, 0 after them.
  tensor::Tensor segment(arena::ArenaSet& arenas, const tensor::Tensor& x,
                         uint64_t s) const noexcept;
};

}  // namespace zirvo::custom_layers::audio_insight_crnn::spectrogram_segmenter
