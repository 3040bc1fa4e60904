#pragma once
// The convolution block of the DeepFilterNet-style networks and the FastEnhancer: optional
// explicit zero padding, a 2-D convolution, the 1x1 pointwise convolution of a separable block,
// optional batch normalisation and an optional activation.
//
// Feature maps are [B, C, T, F]: batch, channels, time frames, frequency bins. Along time the
// convolution always has stride 1 and dilation 1 and its padding is causal (kt - 1 - lookahead
// frames before the input, lookahead after it); stride, dilation and centred padding act on
// frequency only.
//
// Separable blocks split the convolution into a grouped one with G = gcd(in, out) groups and a
// pointwise out -> out convolution. When G is 1 the block is a standard convolution, and a
// separable 1x1 block is only the grouped (depthwise) 1x1 convolution: neither needs the
// stored pointwise weights.
//
// Building a block from a model file goes in two steps: `Conv2dNormAct::check` answers, as a
// value, whether the configuration and the stored record can be built and run (every stop of
// the constructor and of the forward pass that a file could reach is refused there); only then
// does the network builder call the constructor, whose stops are left for internal invariants.

#include <array>
#include <cstdint>
#include <optional>

#include "qormodel/src/container/layer_records.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/ops/activations.h"
#include "zirvo/src/layers/batch_norm_2d.h"
#include "zirvo/src/layers/conv2d.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::common::conv2d_norm_act {

using tensor::ops::activations::Activation;

// The stored weights: `conv` (main convolution), optional `pointwise` (the separable 1x1
// convolution) and optional `norm` (batch normalisation). The record is the one the container
// decoder fills.
using Conv2dNormActParams = qormodel::layers::Conv2dNormActParams;

// The settings a network builder derives from the network description.
struct Conv2dNormActConfig {
  std::array<uint64_t, 2> kernel_size{1, 1};  // (kt, kf)
  uint64_t in_channels = 0;
  uint64_t out_channels = 0;
  uint64_t lookahead = 0;  // frames of zero padding after the input (with time_padding)
  uint64_t freq_stride = 1;
  uint64_t freq_dilation = 1;
  std::optional<Activation> activation;  // applied last; absent: none
  bool freq_padding = false;             // centred zero padding along frequency
  bool time_padding = false;             // causal zero padding along time
  bool separable = false;
  bool batch_norm = false;
};

// Explicit zero padding made before a convolution, in bins and frames.
struct BlockPadding {
  uint64_t freq_left = 0;
  uint64_t freq_right = 0;
  uint64_t time_before = 0;
  uint64_t time_after = 0;
};

// gcd by Euclid's algorithm, gcd(x, 0) = x.
uint64_t gcd(uint64_t a, uint64_t b) noexcept;

// Output extents (frames, bins) of a convolution with the explicit padding before it, for an
// input of `frames` x `bins`; nothing when the kernel does not fit or the sizes overflow.
std::optional<std::array<uint64_t, 2>> padded_output_size(
    const std::optional<BlockPadding>& padding, const layers::conv2d::Conv2d& conv, uint64_t frames,
    uint64_t bins) noexcept;

// Pads x (contiguous [B, C, T, F], kept) into a new stack-arena tensor when there is padding
// and runs the convolution on a view of it; without padding the convolution consumes x
// itself. The padded copy is released before this returns; x is not released when padded.
// `bias` as the convolution's forward takes it.
tensor::Tensor padded_convolution(
    const std::optional<BlockPadding>& padding, const layers::conv2d::Conv2d& conv,
    arena::ArenaSet& arenas, tensor::Tensor& x,
    layers::conv2d::BiasAdd bias = layers::conv2d::BiasAdd::InConvolution) noexcept;

// How each convolution of a block (the main one, then the pointwise one when present) treats its
// bias: with `fuse_bias` the last of them leaves it to the normalisation's pass.
struct BlockBias {
  layers::conv2d::BiasAdd main;
  layers::conv2d::BiasAdd pointwise;
};
BlockBias block_bias(bool has_pointwise, bool fuse_bias) noexcept;

struct Conv2dNormAct {
  std::optional<BlockPadding> padding;  // absent when all four amounts are 0
  layers::conv2d::Conv2d conv;
  std::optional<layers::conv2d::Conv2d> pointwise;
  std::optional<layers::batch_norm_2d::BatchNorm2d> norm;  // eps 1e-5
  std::optional<Activation> activation;

  // Borrows the params' tensors, which must outlive the block. Stops with
  // "Conv2dNormAct is configured with a separable layer but no weights were provided" when a
  // pointwise convolution is needed and absent, then with
  // "Conv2dNormAct is configured with a norm layer but no weights were provided" when
  // batch_norm is set without a record. Run `check` first for anything read from a file.
  Conv2dNormAct(const Conv2dNormActConfig& config, const Conv2dNormActParams& params) noexcept;

  // Whether the block can be built from these and run: the required records present, no
  // LeakyReLU activation, at least one input and output channel, a lookahead within the
  // kernel's time extent, and every weight and statistic of the shape its layer reads.
  // The first problem found, or nothing.
  static layers::ShapeProblem check(const Conv2dNormActConfig& config,
                                    const Conv2dNormActParams& params);

  // Output extents (T', F') for an input of `frames` x `bins`; nothing when the kernel does
  // not fit the padded input (the network's size check uses this).
  std::optional<std::array<uint64_t, 2>> output_size(uint64_t frames, uint64_t bins) const noexcept;

  // x [B, in_channels, T, F] (contiguous) is consumed; result a heap-arena tensor
  // [B, out_channels, T', F']. An activation LeakyReLU stops with
  // "LeakyReLU activation is not supported in Conv2dNormAct".
  tensor::Tensor forward(arena::ArenaSet& arenas, tensor::Tensor x) const noexcept;
};

}  // namespace zirvo::custom_layers::common::conv2d_norm_act
