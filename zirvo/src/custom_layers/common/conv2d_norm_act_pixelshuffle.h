#pragma once
// The upsampling convolution block: always-made explicit zero padding, a 2-D convolution, the
// optional pointwise convolution of a separable block, optional batch normalisation, an
// optional ReLU or SiLU, then a pixel shuffle that trades channels for frequency resolution:
//
//   out[b, c, t, f * u + k] = y[b, k * out_channels + c, t, f],   k = 0 .. u - 1
//
// The channel blocks of width `out_channels` are laid side by side along frequency: block k
// fills the k-th of the u new bins of every old bin.
//
// The network builders fill the record directly (the ERB decoder's upsampling layers, the
// FastEnhancer's output layer) and then call `check_shapes`, which refuses every record whose
// forward pass could stop.

#include <array>
#include <cstdint>
#include <optional>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/common/conv2d_norm_act.h"
#include "zirvo/src/tensor/ops/activations.h"
#include "zirvo/src/layers/batch_norm_2d.h"
#include "zirvo/src/layers/conv2d.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::common::conv2d_norm_act_pixelshuffle {

using conv2d_norm_act::BlockPadding;
using tensor::ops::activations::Activation;

struct Conv2dNormActPixelShuffle {
  BlockPadding padding;  // always applied (an all-zero padding copies the input)
  std::optional<layers::batch_norm_2d::BatchNorm2d> norm;
  std::optional<layers::conv2d::Conv2d> pointwise;  // present for a separable layer
  uint64_t upscale = 1;                             // u
  uint64_t out_channels = 0;                        // channels after the shuffle
  layers::conv2d::Conv2d conv;
  std::optional<Activation> activation;  // absent, ReLU or SiLU

  // The convolutions' and the normalisation's shapes; the pointwise convolution reading what
  // the main one writes; the normalisation covering the channels that reach it; an upscale and
  // an out_channels of at least 1 whose product is exactly those channels; an activation the
  // forward pass supports. The first problem found, or nothing.
  layers::ShapeProblem check_shapes() const;

  // Output extents (T', u * F') for an input of `frames` x `bins`, or nothing when the kernel
  // does not fit the padded input.
  std::optional<std::array<uint64_t, 2>> output_size(uint64_t frames, uint64_t bins) const noexcept;

  // x [B, C, T, F] (contiguous) is consumed; result a heap-arena tensor
  // [B, out_channels, T', u * F']. An activation other than ReLU or SiLU stops with
  // "Unsupported activation"; a convolution result whose channels are not
  // u * out_channels stops with "pixel shuffle channels differ from upscale x out_channels".
  tensor::Tensor forward(arena::ArenaSet& arenas, tensor::Tensor x) const noexcept;
};

}  // namespace zirvo::custom_layers::common::conv2d_norm_act_pixelshuffle
