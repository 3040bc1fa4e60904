#pragma once
// The stored settings and weights of an attention-pool head of the analysis networks.

#include <array>
#include <cstdint>
#include <optional>

#include "zirvo/src/params/linear_params.h"
#include "zirvo/src/tensor/ops/activation_kind.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::observability_unet::attention_pool {

using tensor::ops::activations::Activation;

inline constexpr uint64_t kHiddenSlots = 3;

// The stored settings of a head.
struct AttentionPoolConfig {
  std::array<std::optional<uint64_t>, kHiddenSlots> hidden_sizes;  // present ones: a prefix
  Activation hidden_activation = Activation::ReLU;
  Activation output_activation = Activation::ReLU;
  float temperature = 1.0f;
};

// The stored weights of a head.
struct AttentionPoolParams {
  std::optional<tensor::Tensor> norm_weight;
  std::optional<tensor::Tensor> norm_bias;
  layers::linear::LinearParams attention;
  uint64_t stored_size = 0;  // kept with the record; not read by the head
  std::array<std::optional<layers::linear::LinearParams>, kHiddenSlots> hidden;
  layers::linear::LinearParams output;
};

}  // namespace zirvo::custom_layers::observability_unet::attention_pool
