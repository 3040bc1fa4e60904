#pragma once
// The FastEnhancer's decoder: the RnnFormer's output is joined with the skip tensors, deepest
// first. Each decoder layer concatenates the current map and the next skip tensor along the
// channels (current first), mixes them back to C channels (1x1 skip_conv) and filters along
// frequency (conv, kernel (1, Kd)); the output stage joins one more skip tensor the same way
// (final_skip_conv) and the output convolution predicts 2 T channels at S times the bins:
// the real and imaginary deep-filter taps of every one of the F - 1 bins.
//
// With n_dec < n_enc the shallowest n_enc - n_dec skip tensors are never joined; they are
// released at the end.

#include <array>
#include <cstdint>
#include <optional>

#include "qormodel/src/container/network.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/common/conv2d_norm_act.h"
#include "zirvo/src/custom_layers/common/conv2d_norm_act_pixelshuffle.h"
#include "zirvo/src/custom_layers/fast_enhancer/encoder.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::fast_enhancer::decoder {

using common::conv2d_norm_act::Conv2dNormAct;
using common::conv2d_norm_act::Conv2dNormActConfig;
using common::conv2d_norm_act_pixelshuffle::Conv2dNormActPixelShuffle;
using DecoderLayerParams = qormodel::network::DecoderLayerParams;
using FastEnhancerParams = qormodel::network::FastEnhancerParams;

inline constexpr uint64_t kSlots = qormodel::network::kFastEnhancerSlots;

// 1x1, 2C -> C, activated: the skip convolutions of the layers and of the output stage.
Conv2dNormActConfig skip_conv_config(const FastEnhancerParams& params) noexcept;
// Kernel (1, Kd), C -> C, activated.
Conv2dNormActConfig conv_config(const FastEnhancerParams& params) noexcept;
// The output convolution: kernel (1, K) with centred frequency padding, C -> 2 T S channels
// and the stored bias, shuffled into 2 T channels at S times the bins; no normalisation and
// no activation (the stored batch-norm record is ignored).
Conv2dNormActPixelShuffle output_conv_of(const FastEnhancerParams& params) noexcept;

struct DecoderLayer {
  Conv2dNormAct skip_conv;
  Conv2dNormAct conv;

  DecoderLayer(const FastEnhancerParams& params, const DecoderLayerParams& stored) noexcept;
};

struct Decoder {
  std::array<std::optional<DecoderLayer>, kSlots> layers;
  uint64_t layer_count = 0;  // n_dec
  Conv2dNormAct final_skip_conv;
  Conv2dNormActPixelShuffle output_conv;
  uint64_t taps = 0;  // T

  // An absent layer below n_dec stops with "Item should exist". Run `check` first for
  // anything read from a file.
  explicit Decoder(const FastEnhancerParams& params) noexcept;

  // Whether the decoder can be built and run on maps of `reduced_bins` (F') bins and give
  // `bins` - 1 bins: at most 8 layers and no more than the encoder's, each stored, every
  // block's own check, the frequency kernels keeping F' bins and the output convolution
  // giving F - 1.
  static layers::ShapeProblem check(const FastEnhancerParams& params, uint64_t reduced_bins,
                                    uint64_t bins);

  // x [1, C, 1, F'] is consumed and so are the skip tensors it joins; those left over are
  // released too. Result: a heap-arena tensor [1, 2, F - 1, T] of filter coefficients, plane
  // 0 real, plane 1 imaginary, tap t pairing with history frame t.
  tensor::Tensor forward(arena::ArenaSet& arenas, tensor::Tensor x,
                         encoder::SkipTensors& skips) const noexcept;
};

}  // namespace zirvo::custom_layers::fast_enhancer::decoder
