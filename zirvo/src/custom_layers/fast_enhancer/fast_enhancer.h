#pragma once
// The FastEnhancer: a small convolutional-recurrent enhancer that predicts a complex deep
// filter per frequency bin.
//
// One forward pass per hop reads the runner's frame history [1, 2, F, T] (oldest frame first)
// and returns one enhanced frame [1, 2, F, 1]:
//   1. the first F - 1 bins of the history are kept as `spec` for the filter;
//   2. the encoder runs over the newest la + 1 frames of `spec`, frequency last, and keeps its
//      skip tensors cut to their first frame (F' = (N / 2) / S bins after its input stride);
//   3. the RnnFormer works on the deepest skip tensor (its GRUs keep their state across hops);
//   4. the decoder joins the skip tensors back and predicts T complex taps per bin;
//   5. the deep filter applies the taps to `spec`; the last bin (F - 1) of the output is 0.
//
// Building from a model file: `FastEnhancer::check` answers, as a value, whether the network
// can be built from the record and run over a history of F bins and T frames; only then does
// the runner factory call the constructor, whose stops are left for internal invariants.

#include <cstdint>

#include "qormodel/src/container/network.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/fast_enhancer/decoder.h"
#include "zirvo/src/custom_layers/fast_enhancer/encoder.h"
#include "zirvo/src/custom_layers/fast_enhancer/rnn_former.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::fast_enhancer {

using FastEnhancerParams = qormodel::network::FastEnhancerParams;

// F' = (fft_size / 2) / freq_stride; stops with "attempt to divide by zero" for a stride of 0.
uint64_t reduced_bins(const FastEnhancerParams& params) noexcept;

struct FastEnhancer {
  encoder::Encoder encoder;
  rnn_former::RnnFormer rnn_former;
  decoder::Decoder decoder;
  uint64_t filter_taps = 0;  // T
  uint64_t lookahead = 0;    // la

  // Borrows the record and its tensors, which must outlive the network. A frequency stride of
  // 0 stops with "attempt to divide by zero" before anything is built; missing records stop
  // as the parts do. Run `check` first for anything read from a file.
  explicit FastEnhancer(const FastEnhancerParams& params) noexcept;

  // Whether the network can be built and run over a history of `bins` bins and `frames`
  // frames: a non-zero stride, a history of T frames holding the la + 1 window, F' bins
  // that S times make the F - 1 below the last, and the encoder's, RnnFormer's and decoder's
  // checks. The first problem found, or nothing.
  static layers::ShapeProblem check(const FastEnhancerParams& params, uint64_t bins,
                                    uint64_t frames);

  // The enhanced frame of `history` ([1, 2, F, T], read through its strides, kept): a
  // heap-arena tensor [1, 2, F, 1]. Every working tensor comes from the arenas; the blocks'
  // states are replaced.
  tensor::Tensor forward(arena::ArenaSet& arenas, const tensor::Tensor& history) noexcept;

  // Zeroes the kept state of every RnnFormer block in use; absent states stay absent.
  void zero_state() noexcept { rnn_former.zero_state(); }
};

}  // namespace zirvo::custom_layers::fast_enhancer
