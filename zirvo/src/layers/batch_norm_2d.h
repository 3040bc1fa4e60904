#pragma once
// Inference-time batch normalisation of [N, C, H, W] feature maps with stored running
// statistics, folded per channel into one multiply and one add:
//   scale_c = (1 / sqrt(running_var_c + eps)) * weight_c
//   shift_c = bias_c - running_mean_c * scale_c

#include <cstdint>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/params/batch_norm_2d_params.h"
#include "zirvo/src/tensor/ops/activations.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::layers::batch_norm_2d {

// Scale and shift of one channel.
struct ChannelAffine {
  float scale;
  float shift;
};

// What the 2-D and the 1-D layer both read: the stored statistics, viewed, and their settings.
struct BatchNormStatistics {
  const tensor::Tensor& weight;
  const tensor::Tensor& bias;
  const tensor::Tensor& running_mean;
  const tensor::Tensor& running_var;
  uint64_t num_features;  // not read by the forward pass
  float eps;

  // Each statistic must hold num_features values.
  ShapeProblem check_shapes() const;

  // Channel c's scale and shift. Parameter value c is the element at offset c x (last stride)
  // of each tensor, checked against its len.
  ChannelAffine affine(uint64_t c) const noexcept;
};

struct BatchNorm2d : BatchNormStatistics {
  static BatchNorm2d from_params(const BatchNorm2dParams& params, uint64_t num_features,
                                 float eps) noexcept {
    return BatchNorm2d{
        {params.weight, params.bias, params.running_mean, params.running_var, num_features, eps}};
  }

  // Rank-4 contiguous input (a lower rank is a fatal index error); the result is a new heap
  // tensor of the same shape and the input is released.
  tensor::Tensor forward(arena::ArenaSet& arenas, tensor::Tensor input) const noexcept;

  // The same normalisation written over a rank-4 contiguous tensor the caller owns, each
  // channel plane followed at once by `then` (Linear for none) while it is still in cache:
  // the values are those of forward followed by the activation over the whole result.
  void forward_in_place(tensor::Tensor& t,
                        tensor::ops::activations::Activation then) const noexcept;

  // forward_in_place over the fresh result of a convolution that left its bias out: channel c
  // below the bias's len first takes x + bias[c] (the bias read as flat data, as the convolution
  // reads it), in the same pass. The values are those of the convolution's own bias add
  // followed by forward_in_place; a null bias is forward_in_place itself.
  void forward_in_place(tensor::Tensor& t, const tensor::Tensor* conv_bias,
                        tensor::ops::activations::Activation then) const noexcept;
};

}  // namespace zirvo::layers::batch_norm_2d
