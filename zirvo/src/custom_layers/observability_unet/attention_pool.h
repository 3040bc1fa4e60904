#pragma once
// The attention-pool head of the analysis networks: [B, T, d] frames to [B, n_out] scores.
// Every frame is layer-normalised and scored by a linear layer; the scores, divided by the
// temperature, become softmax weights over time; the weighted sum of the normalised frames goes
// through up to three hidden layers and the output layer.

#include <array>
#include <cstdint>
#include <optional>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/layers/layer_norm.h"
#include "zirvo/src/layers/linear.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/params/attention_pool_params.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::observability_unet::attention_pool {

// The outputs of the two heads an analysis network ends in, heap tensors [1, n_out] each.
struct HeadOutputs {
  tensor::Tensor head1;
  tensor::Tensor head2;
};

// What the constructor would stop on, as a sentence: a present hidden size after an absent one
// ("Expected layer config") or a hidden layer without weights ("Expected params"). Nothing
// when the head can be built.
layers::ShapeProblem check_records(const AttentionPoolConfig& config,
                                   const AttentionPoolParams& params);

struct AttentionPool {
  layers::linear::Linear attention;  // d -> 1
  layers::layer_norm::LayerNorm layer_norm;
  layers::linear::Linear output;  // u -> n_out
  uint64_t hidden_count = 0;
  std::array<std::optional<layers::linear::Linear>, kHiddenSlots> hidden;
  Activation hidden_activation;
  float temperature;
  Activation output_activation;

  // input_size d and output_size n_out come from the network. For each of the hidden_count
  // present hidden sizes, slot k must have its size (else "Expected layer config") and its
  // weights (else "Expected params").
  AttentionPool(const AttentionPoolConfig& config, uint64_t input_size, uint64_t output_size,
                const AttentionPoolParams& params) noexcept;

  // The first inconsistency between the sizes and the weights of the layer norm, the
  // attention, hidden and output layers.
  layers::ShapeProblem check_shapes() const;

  // x [B, T, d] (any strides) is consumed; result [B, n_out] in the heap arena. An input of
  // rank below 3 stops with the index error, one of rank 4 with
  // "AttentionPool input must have 3 dimensions"; a hidden slot without weights with
  // "Expected hidden layer".
  // `path`: where the products run (matmul.h).
  tensor::Tensor forward(arena::ArenaSet& arenas, tensor::Tensor x,
                         tensor::ops::matmul::ProductPath path =
                             tensor::ops::matmul::ProductPath::RealTime) const noexcept;
};

}  // namespace zirvo::custom_layers::observability_unet::attention_pool
