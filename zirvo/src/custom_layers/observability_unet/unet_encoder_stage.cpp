/*
 * Runs one downsampling step: a tensor goes through two rounds of convolution, batch norm and
 * in-place leaky ReLU, and a pooled version is returned beside the unpooled result. forward wraps
 * block and then pools, so block can also run alone. check_shapes tests each layer first, then the
 * links between them, and reports the first mismatch it meets.
 */
#include "zirvo/src/custom_layers/observability_unet/unet_encoder_stage.h"

#include "zirvo/src/tensor/ops/activation_ops.h"

namespace zirvo::custom_layers::observability_unet::unet_encoder_stage {

using tensor::Tensor;

layers::ShapeProblem UnetEncoderStage::check_shapes() const {
  if (auto p = conv1.check_shapes()) return p;
  if (auto p = conv2.check_shapes()) return p;
  if (auto p = bn1.check_shapes()) return p;
  if (auto p = bn2.check_shapes()) return p;
  if (conv2.in_channels != conv1.out_channels) {
    return layers::shape_problem(
        "UNet stage", "second convolution reads " + std::to_string(conv2.in_channels) +
                          " channels, first writes " + std::to_string(conv1.out_channels));
  }
  if (bn1.num_features != conv1.out_channels || bn2.num_features != conv2.out_channels) {
    return layers::shape_problem("UNet stage", "batch norm channels differ from the convolution's");
  }
  // The pooled size is a quotient by the stride, so neither axis may have a stride of zero.
  if (pool.stride[0] == 0 || pool.stride[1] == 0) {
    return layers::shape_problem("UNet stage", "zero pool stride");
  }
  return std::nullopt;
}

Tensor UnetEncoderStage::block(arena::ArenaSet& arenas, Tensor x,
                               tensor::ops::matmul::ProductPath path) const noexcept {
  Tensor y = conv1.forward(arenas, std::move(x), path);
  y = bn1.forward(arenas, std::move(y));
  tensor::ops::activations::leaky_relu(y);
  Tensor z = conv2.forward(arenas, std::move(y), path);
  z = bn2.forward(arenas, std::move(z));
  tensor::ops::activations::leaky_relu(z);
  return z;
}

UnetStageOutput UnetEncoderStage::forward(arena::ArenaSet& arenas, Tensor x,
                                          tensor::ops::matmul::ProductPath path) const noexcept {
  Tensor features = block(arenas, std::move(x), path);
  // features is passed without a move because the caller receives it too; it may be moved out only
  // after the pool has read it.
  Tensor pooled = pool.forward(arenas, features);
  return UnetStageOutput{std::move(features), std::move(pooled)};
}

}  // namespace zirvo::custom_layers::observability_unet::unet_encoder_stage
