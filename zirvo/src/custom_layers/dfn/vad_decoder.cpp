/*
 * Turns an embedding of frames by features into one value between 0 and 1 per frame. A chain of
 * convolutions keeps the feature width, then one linear layer collapses the features and a second
 * collapses the channels, before a sigmoid. `check` walks the same chain in the same order as
 * `forward`, carrying the frame count from one convolution to the next, and returns the first
 * problem as a value. The constructor and `forward` stop the program on a missing block, so
 * `check` should run first.
 */
#include "zirvo/src/custom_layers/dfn/vad_decoder.h"

#include <string>
#include <utility>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/activation_ops.h"
#include "zirvo/src/tensor/ops/copy.h"
#include "zirvo/src/tensor/ops/permute.h"
#include "zirvo/src/tensor/ops/unsqueeze.h"
#include "zirvo/src/tensor/shape.h"

namespace zirvo::custom_layers::dfn::vad_decoder {

using common::conv2d_norm_act::Activation;
using common::conv2d_norm_act::Conv2dNormAct;
using common::conv2d_norm_act::Conv2dNormActConfig;
using layers::shape_problem;
using layers::ShapeProblem;
using layers::linear::Linear;
using tensor::Tensor;

namespace {

Conv2dNormActConfig block_config(const VadDecoderConfig& c, uint64_t in) {
  return Conv2dNormActConfig{c.kernel_size,    in,   c.channels, c.lookahead, 1,   1,
                             Activation::ReLU, true, false,      false,       true};
}

// The constructor, `check` and `forward` share this clamp, so they agree on which blocks exist; a
// configured count above `kBlockSlots` runs just the blocks that have slots.
uint64_t used_blocks(uint64_t extra_layers) {
  return extra_layers < kBlockSlots ? extra_layers : kBlockSlots;
}

// The bias pointer refers into the record itself, so the record must outlive the returned layer.
Linear linear(const qormodel::layers::LinearParams& p, uint64_t in, uint64_t out) {
  return Linear{p.weight, in, out, p.bias ? &*p.bias : nullptr};
}

// The output width is fixed at 1, because both linear layers of the head reduce their last axis to
// a single value.
ShapeProblem check_linear(const char* what, const qormodel::layers::LinearParams& p, uint64_t in) {
  if (auto q = layers::check_matrix(what, p.weight, in, 1)) return q;
  if (p.bias) {
    const std::string bias = std::string(what) + " bias";
    if (p.bias->rank > 4) return shape_problem(bias.c_str(), "rank above 4");
    if (auto q = layers::check_per_channel(bias.c_str(), *p.bias, 1)) return q;
  }
  return std::nullopt;
}

// One convolution of the head over frames x features: its own check, then an output that
// keeps the feature width (the feature layer reads exactly G values per row).
ShapeProblem check_block(const std::string& name, const Conv2dNormActConfig& config,
                         const qormodel::layers::Conv2dNormActParams& params, uint64_t& frames,
                         uint64_t features) {
  // The layer below is built just to compute its output size, and only once its records have
  // passed their own check.
  if (auto q = Conv2dNormAct::check(config, params)) return name + ": " + *q;
  const Conv2dNormAct layer(config, params);
  const auto size = layer.output_size(frames, features);
  if (!size || (*size)[0] == 0) {
    return shape_problem(name.c_str(), "the kernel does not fit an embedding of " +
                                           std::to_string(frames) + " frames");
  }
  if ((*size)[1] != features) {
    return shape_problem(name.c_str(), "gives " + std::to_string((*size)[1]) + " features where " +
                                           std::to_string(features) + " are read");
  }
  // `frames` is both input and result: if this convolution turns 5 frames into 3, the next one is
  // checked against 3.
  frames = (*size)[0];
  return std::nullopt;
}

}  // namespace

VadDecoder::VadDecoder(const VadDecoderConfig& c, const VadDecoderParams& p) noexcept
    : input_conv(block_config(c, c.in_channels), p.input_conv),
      feature_linear(linear(p.linear1, c.input_features, 1)),
      channel_linear(linear(p.linear2, c.channels, 1)), extra_layers(c.extra_layers) {
  for (uint64_t i = 0; i < used_blocks(c.extra_layers); ++i) {
    if (!p.extra_convs[i]) fatal("Params should exist");
    blocks[i].emplace(block_config(c, c.channels), *p.extra_convs[i]);
  }
}

// `frames` is taken by value, so the updates made along the chain do not reach the caller.
ShapeProblem VadDecoder::check(const VadDecoderConfig& c, const VadDecoderParams& p,
                               uint64_t frames) {
  if (auto q = check_block("VAD decoder input_conv", block_config(c, c.in_channels), p.input_conv,
                           frames, c.input_features)) {
    return q;
  }
  for (uint64_t i = 0; i < used_blocks(c.extra_layers); ++i) {
    const std::string name = "VAD decoder block " + std::to_string(i);
    if (!p.extra_convs[i]) return shape_problem(name.c_str(), "no weights stored");
    if (auto q = check_block(name, block_config(c, c.channels), *p.extra_convs[i], frames,
                             c.input_features)) {
      return q;
    }
  }
  if (auto q = check_linear("VAD decoder feature linear", p.linear1, c.input_features)) return q;
  if (auto q = check_linear("VAD decoder channel linear", p.linear2, c.channels)) return q;
  return std::nullopt;
}

Tensor VadDecoder::forward(arena::ArenaSet& arenas, Tensor x) const noexcept {
  Tensor y = input_conv.forward(arenas, std::move(x));
  for (uint64_t i = 0; i < used_blocks(extra_layers); ++i) {
    if (!blocks[i]) fatal("Expected block");
    y = blocks[i]->forward(arenas, std::move(y));
  }
  // With B = 1, K = 16, T' = 3 and G = 32, the shapes run [1, 16, 3, 32], [1, 16, 3, 1], [1, 16,
  // 3], then [1, 3, 16] after the swap, [1, 3, 1] and finally [1, 3].
  y = feature_linear.forward(arenas, std::move(y));  // [B, K, T', 1]
  if (y.rank != 4) fatal_index(3, y.rank);
  tensor::shape::Shape::squeeze(y, -1);  // [B, K, T']
  const auto dims = y.dims();
  // The linear layer works on the last axis, so channels must move there before they can be
  // reduced. The swapped values go to a separate tensor, and y is released only once they have
  // been written.
  Tensor z = arenas.stack.alloc({dims[0], dims[2], dims[1]});
  const uint64_t order[3] = {0, 2, 1};
  tensor::ops::permute::permute_into(y, z, order);
  y.release();
  z = channel_linear.forward(arenas, std::move(z));  // [B, T', 1]
  tensor::shape::Shape::squeeze(z, -1);              // [B, T']
  tensor::ops::activations::sigmoid(z);
  return z;
}

Tensor VadDecoder::forward_embedding(arena::ArenaSet& arenas,
                                     const Tensor& embedding) const noexcept {
  // `forward` consumes its input, so the caller's embedding is copied first and stays usable. The
  // copy also accepts an embedding with its own strides.
  Tensor v = arenas.stack.alloc(embedding.dims());
  tensor::ops::copy::copy_strided(v, embedding);
  // The inserted axis is a single channel, so this entry point fits a decoder configured with
  // `in_channels` of 1.
  tensor::ops::unsqueeze::unsqueeze(v, 1);  // [B, 1, T', G]
  return forward(arenas, std::move(v));
}

}  // namespace zirvo::custom_layers::dfn::vad_decoder
