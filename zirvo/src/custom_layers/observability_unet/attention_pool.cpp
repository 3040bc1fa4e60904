/*
 * Reduces a sequence of frames to one row of outputs per batch entry, using learned weights over
 * time. The record check belongs before construction, as the constructor stops the program on gaps
 * in the hidden layers; the shape check runs on the built object. The forward pass normalises the
 * frames once and uses them twice, for scoring and for the weighted sum. It is const and keeps
 * nothing between calls.
 */
#include "zirvo/src/custom_layers/observability_unet/attention_pool.h"

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/activation_ops.h"
#include "zirvo/src/tensor/ops/copy.h"
#include "zirvo/src/tensor/ops/softmax.h"

namespace zirvo::custom_layers::observability_unet::attention_pool {

using layers::ShapeProblem;
using layers::linear::Linear;
using tensor::Tensor;

namespace {

using tensor::optional_ptr;

// Counts present sizes wherever they stand. For {64, none, 32} the result is 2, and the loops over
// slots 0 and 1 then meet the empty slot 1, so a gap below a present size is always noticed.
uint64_t hidden_count_of(const AttentionPoolConfig& config) {
  uint64_t n = 0;
  for (const auto& size : config.hidden_sizes) n += size ? 1 : 0;
  return n;
}

// The width the output layer reads: the last present size, or input_size when there is no hidden
// layer and the pooled row goes straight to the output.
uint64_t last_width(const AttentionPoolConfig& config, uint64_t input_size) {
  uint64_t u = input_size;
  for (const auto& size : config.hidden_sizes) {
    if (size) u = *size;
  }
  return u;
}

// The linear-layer shape: weight [in, out], bias of out values when present.
ShapeProblem check_linear(const char* what, const Linear& layer) {
  if (auto p = layers::check_matrix(what, layer.weight, layer.in_features, layer.out_features)) {
    return p;
  }
  if (layer.bias != nullptr) {
    return layers::check_per_channel(what, *layer.bias, layer.out_features);
  }
  return std::nullopt;
}

}  // namespace

ShapeProblem check_records(const AttentionPoolConfig& config, const AttentionPoolParams& params) {
  const uint64_t count = hidden_count_of(config);
  for (uint64_t k = 0; k < count; ++k) {
    if (!config.hidden_sizes[k]) {
      return layers::shape_problem("attention pool", "hidden sizes do not form a prefix");
    }
    // Weights are required only for slots below the count; extra stored layers are ignored.
    if (!params.hidden[k]) {
      return layers::shape_problem("attention pool",
                                   "hidden layer " + std::to_string(k + 1) + " has no weights");
    }
  }
  return std::nullopt;
}

AttentionPool::AttentionPool(const AttentionPoolConfig& config, uint64_t input_size,
                             uint64_t output_size, const AttentionPoolParams& params) noexcept
    : attention{params.attention.weight, input_size, 1, optional_ptr(params.attention.bias)},
      layer_norm{{input_size, 0, 0, 0},          1,    input_size, optional_ptr(params.norm_weight),
                 optional_ptr(params.norm_bias), 1e-5f},
      output{params.output.weight, last_width(config, input_size), output_size,
             optional_ptr(params.output.bias)},
      hidden_count(hidden_count_of(config)), hidden_activation(config.hidden_activation),
      temperature(config.temperature), output_activation(config.output_activation) {
  // Each layer reads the width the one before it produced. An input of 128 with sizes 64 and 32
  // gives 128 -> 64 and 64 -> 32, which ends at the width last_width gave the output layer.
  uint64_t width = input_size;
  for (uint64_t k = 0; k < hidden_count; ++k) {
    const auto& size = config.hidden_sizes[k];
    if (!size) fatal("Expected layer config");
    const auto& layer = params.hidden[k];
    if (!layer) fatal("Expected params");
    hidden[k].emplace(Linear{layer->weight, width, *size, optional_ptr(layer->bias)});
    width = *size;
  }
}

ShapeProblem AttentionPool::check_shapes() const {
  if (auto p = layer_norm.check_shapes()) return p;
  if (auto p = check_linear("attention layer", attention)) return p;
  for (uint64_t k = 0; k < hidden_count; ++k) {
    if (!hidden[k]) return layers::shape_problem("hidden layer", "missing");
    if (auto p = check_linear("hidden layer", *hidden[k])) return p;
  }
  return check_linear("output layer", output);
}

Tensor AttentionPool::forward(arena::ArenaSet& arenas, Tensor x,
                              tensor::ops::matmul::ProductPath path) const noexcept {
  tensor::check_rank(x.rank);
  // The weighted sum reads three dimensions; a fourth would be silently folded away.
  if (x.rank > 3) fatal("AttentionPool input must have 3 dimensions");
  Tensor copy;
  const bool copied = !x.is_contiguous();
  // Strided input is packed first, so the layer norm gets contiguous data either way.
  if (copied) {
    copy = arenas.stack.alloc(x.dims());
    tensor::ops::copy::copy_strided(copy, x);
  }
  Tensor normalised = layer_norm.forward(arenas, copied ? copy : x);
  if (copied) copy.release();
  x.release();

  // Passed as a view because `normalised` is read again in the weighted sum below.
  Tensor scores = attention.forward(arenas, normalised.view(), path);
  // Turns [B, T, 1] into [B, T], so the softmax weighs the T frames against each other and not one
  // score against itself.
  tensor::shape::Shape::squeeze(scores, -1);
  const uint64_t score_count = scores.element_count();
  for (uint64_t i = 0; i < score_count && i < scores.len; ++i) {
    // A larger temperature evens out the weights. Scores 2 and 0 give weights of about 0.88 and
    // 0.12 at temperature 1, but 0.73 and 0.27 at temperature 2. The division must come before the
    // softmax.
    scores.data[i] = scores.data[i] / temperature;
  }
  tensor::ops::softmax::softmax(scores);

  // dims[2] is read just below, so a lower rank has to stop here.
  if (normalised.rank < 3) fatal_index(2, normalised.rank);
  const auto dims = normalised.dims();
  const uint64_t b_count = dims[0], t_count = dims[1], d = dims[2];
  Tensor pooled = arenas.stack.alloc({b_count, d});
  for (uint64_t b = 0; b < b_count; ++b) {
    for (uint64_t i = 0; i < d; ++i) {
      // With no frames the inner loop does not run and the pooled value stays 0.
      float sum = 0.0f;
      for (uint64_t j = 0; j < t_count; ++j) {
        // Frames are laid out by batch, time, then feature. With t_count = 3 and d = 4, feature 1
        // of frame 2 in batch 1 is at (3 + 2) * 4 + 1 = 21, and its weight is at 5.
        const uint64_t at = (b * t_count + j) * d + i;
        const uint64_t weight_at = b * t_count + j;
        check_index(at, normalised.len);
        check_index(weight_at, scores.len);
        sum += normalised.data[at] * scores.data[weight_at];
      }
      pooled.data[b * d + i] = sum;
    }
  }

  Tensor current = std::move(pooled);
  for (uint64_t k = 0; k < hidden_count; ++k) {
    if (!hidden[k]) fatal("Expected hidden layer");
    // `current` is moved in and then replaced by the result. With hidden_count 0 the pooled row
    // reaches the output layer unchanged.
    current = hidden[k]->forward(arenas, std::move(current), path);
    tensor::ops::activations::apply(current, hidden_activation);
  }
  Tensor result = output.forward(arenas, std::move(current), path);
  tensor::ops::activations::apply(result, output_activation);
  scores.release();
  normalised.release();
  return result;
}

}  // namespace zirvo::custom_layers::observability_unet::attention_pool
