#pragma once
// Attentive statistics pooling: [B, C, T] encoder frames to [B, 2C, 1], the attention-weighted
// mean and standard deviation of every channel. The attention logits come from the frames
// concatenated with their plain per-channel mean and standard deviation, through a 1x1
// convolution to A channels, ReLU, batch normalisation, tanh and a 1x1 convolution back to C.

#include <cstdint>

#include "qormodel/src/container/network.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/layers/batch_norm_1d.h"
#include "zirvo/src/layers/conv1d.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::titanet::attentive_pool_layer {

// Floor of every variance before its square root (float 0x2EDBE6FF).
inline constexpr float kVarianceFloor = 1e-10f;
// Epsilon of the attention batch normalisation.
inline constexpr float kAttentionNormEps = 1e-5f;

struct AttentivePoolLayer {
  uint64_t channels;                                  // C
  layers::batch_norm_1d::BatchNorm1d attention_norm;  // A features
  layers::conv1d::Conv1d tdnn_conv;                   // 3C -> A, kernel 1
  layers::conv1d::Conv1d attention_conv;              // A -> C, kernel 1
  float eps;

  AttentivePoolLayer(const qormodel::network::TitaNetParams& params, uint64_t channels,
                     uint64_t attention_channels) noexcept;

  layers::ShapeProblem check_shapes() const;

  // e [B, C, T] (contiguous) is read, not consumed; the result is a new heap tensor [B, 2C, 1]:
  // for each b the C weighted means, then the C weighted standard deviations.
  tensor::Tensor forward(arena::ArenaSet& arenas, const tensor::Tensor& e) const noexcept;
};

}  // namespace zirvo::custom_layers::titanet::attentive_pool_layer
