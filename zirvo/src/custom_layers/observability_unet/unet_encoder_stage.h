#pragma once
// The UNet encoder stage: two convolution, batch-normalisation, LeakyReLU(0.01) steps (the
// block, also run alone as the network's bottleneck) followed by a 2-D max pool.

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/layers/batch_norm_2d.h"
#include "zirvo/src/layers/conv2d.h"
#include "zirvo/src/layers/max_pool_2d.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/params/unet_encoder_stage_params.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::observability_unet::unet_encoder_stage {

struct UnetStageOutput {
  tensor::Tensor features;  // the block result (skip output)
  tensor::Tensor pooled;    // its max pool
};

struct UnetEncoderStage {
  layers::batch_norm_2d::BatchNorm2d bn1;
  layers::batch_norm_2d::BatchNorm2d bn2;
  layers::conv2d::Conv2d conv1;
  layers::conv2d::Conv2d conv2;
  layers::max_pool_2d::MaxPool2d pool;

  // Both convolutions and batch norms, and the channel chain between them: conv2 reads what
  // conv1 writes, each batch norm covers its convolution's outputs.
  layers::ShapeProblem check_shapes() const;

  // x [N, C, H, W] is consumed; result a heap tensor of conv2's shape.
  tensor::Tensor block(arena::ArenaSet& arenas, tensor::Tensor x,
                       tensor::ops::matmul::ProductPath path =
                           tensor::ops::matmul::ProductPath::RealTime) const noexcept;

  // The block result and its max pool, both heap tensors owned by the caller; x is consumed.
  // `path`: where the convolutions' products run (matmul.h).
  UnetStageOutput forward(arena::ArenaSet& arenas, tensor::Tensor x,
                          tensor::ops::matmul::ProductPath path =
                              tensor::ops::matmul::ProductPath::RealTime) const noexcept;
};

}  // namespace zirvo::custom_layers::observability_unet::unet_encoder_stage
