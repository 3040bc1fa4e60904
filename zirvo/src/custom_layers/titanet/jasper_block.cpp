/*
 * Builds, validates and runs a block of separable convolutions with a channel gate and an optional
 * shortcut. The architecture row decides every size, and the stored records supply only weights,
 * so check compares the two and must pass before the constructor, which stops on a missing record.
 * In forward the main path and the shortcut both start from the same input, meet after the gate
 * and share the final ReLU.
 */
#include "zirvo/src/custom_layers/titanet/jasper_block.h"

#include <string>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/activation_ops.h"
#include "zirvo/src/tensor/ops/copy.h"
#include "zirvo/src/tensor/ops/math.h"

namespace zirvo::custom_layers::titanet::jasper_block {

using layers::ShapeProblem;
using layers::batch_norm_1d::BatchNorm1d;
using layers::conv1d::Conv1d;
using tensor::Tensor;

namespace {

using tensor::optional_ptr;

// A 1x1 convolution over all channels at once.
Conv1d pointwise_conv(const qormodel::network::LinearParams& p, uint64_t in, uint64_t out) {
  return Conv1d{p.weight, in, out, 1, 0, 1, 1, 1, optional_ptr(p.bias), 0};
}

// Checks the convolution and then its optional bias, which needs one value per output channel;
// what names the layer in the reported problem.
ShapeProblem check_conv(const char* what, const Conv1d& conv) {
  if (auto p = conv.check_shapes()) return layers::shape_problem(what, *p);
  if (conv.bias != nullptr) {
    if (auto p = layers::check_run("bias", *conv.bias, conv.out_channels)) {
      return layers::shape_problem(what, *p);
    }
  }
  return std::nullopt;
}

ShapeProblem check_norm(const char* what, const BatchNorm1d& norm) {
  if (auto p = norm.check_shapes()) return layers::shape_problem(what, *p);
  return std::nullopt;
}

}  // namespace

// With kernel 7 and dilation 3 the padding is 3 * 6 / 2 = 9 on each side, which makes up for the
// 18 frames the dilated kernel spans beyond its first, so T is kept. The kernel must be at least
// 1, since the unsigned k - 1 would wrap; JasperBlock::check refuses zero earlier.
JasperConvBlock::JasperConvBlock(const JasperConvBlockParams& p, const JasperArchitecture& row,
                                 uint64_t cs) noexcept
    : norm(BatchNorm1d::from_params(p.norm, row.out_channels, kNormEps)),
      depthwise{p.depthwise.weight,
                cs,
                cs,
                cs,
                row.dilation * (row.kernel - 1) / 2,
                row.dilation,
                1,
                row.kernel,
                optional_ptr(p.depthwise.bias),
                static_cast<uint8_t>(cs == 1 ? 0 : 2)},
      pointwise(pointwise_conv(p.pointwise, cs, row.out_channels)) {}

ShapeProblem JasperConvBlock::check_shapes() const {
  if (auto p = check_conv("depthwise convolution", depthwise)) return p;
  if (auto p = check_conv("pointwise convolution", pointwise)) return p;
  return check_norm("conv block batch norm", norm);
}

Tensor JasperConvBlock::forward(arena::ArenaSet& arenas, Tensor x) const noexcept {
  Tensor d = depthwise.forward(arenas, std::move(x));
  Tensor p = pointwise.forward(arenas, std::move(d));
  return norm.forward(arenas, std::move(p));
}

JasperResidual::JasperResidual(const JasperResidualParams& p,
                               const JasperArchitecture& row) noexcept
    : norm(BatchNorm1d::from_params(p.norm, row.out_channels, kNormEps)),
      conv(pointwise_conv(p.conv, row.in_channels, row.out_channels)) {}

// Norm and convolution are checked separately here, but both were built for the same out_channels,
// so they agree with each other.
ShapeProblem JasperResidual::check_shapes() const {
  if (auto p = check_conv("residual convolution", conv)) return p;
  return check_norm("residual batch norm", norm);
}

JasperBlock::JasperBlock(const JasperArchitecture& row, const JasperBlockParams& params) noexcept
    : repeat(row.repeat), squeeze_excite(params.fc1, params.fc2, row.out_channels, row.reduction) {
  for (uint64_t s = 0; s < row.repeat; ++s) {
    if (s >= kConvBlockSlots) fatal_index(s, kConvBlockSlots);
    const auto& stored = params.conv_blocks[s];
    if (!stored) fatal("Params should exist");
    // Only the first conv block sees the input width. A row from 256 to 512 channels with repeat 3
    // gives blocks reading 256, 512 and 512 channels.
    conv_blocks[s].emplace(*stored, row, s == 0 ? row.in_channels : row.out_channels);
  }
  if (row.residual) {
    if (!params.residual) fatal("JasperBlock residual params should exist");
    residual.emplace(*params.residual, row);
  }
}

ShapeProblem JasperBlock::check(const JasperArchitecture& row, const JasperBlockParams& params) {
  // The layout numbers are tested first because the temporary layers built further down derive
  // their sizes from them, and because repeat indexes the fixed slots.
  if (row.repeat == 0 || row.repeat > kConvBlockSlots) {
    return layers::shape_problem("layout",
                                 "repeat " + std::to_string(row.repeat) + " outside 1 to 3");
  }
  if (row.reduction == 0) return layers::shape_problem("layout", "zero reduction");
  if (row.kernel == 0 || row.dilation == 0) {
    return layers::shape_problem("layout", "zero kernel or dilation");
  }
  // The padding d (k - 1) / 2 keeps the length only when d (k - 1) is even.
  if ((row.dilation * (row.kernel - 1)) % 2 != 0) {
    return layers::shape_problem("layout", "a dilated kernel of even extent");
  }
  for (uint64_t s = 0; s < row.repeat; ++s) {
    const auto& stored = params.conv_blocks[s];
    if (!stored) {
      return layers::shape_problem(("conv block " + std::to_string(s)).c_str(), "missing");
    }
    // A temporary block is built just to compare the stored weights with the row's sizes; it needs
    // the record, hence the test for a missing one above.
    const JasperConvBlock block(*stored, row, s == 0 ? row.in_channels : row.out_channels);
    if (auto p = block.check_shapes()) {
      return layers::shape_problem(("conv block " + std::to_string(s)).c_str(), *p);
    }
  }
  const squeeze_excite::SqueezeExcite gate(params.fc1, params.fc2, row.out_channels, row.reduction);
  if (auto p = gate.check_shapes()) return p;
  if (row.residual) {
    if (!params.residual) return layers::shape_problem("residual", "missing");
    const JasperResidual r(*params.residual, row);
    if (auto p = r.check_shapes()) return p;
  }
  return std::nullopt;
}

Tensor JasperBlock::forward(arena::ArenaSet& arenas, Tensor x) const noexcept {
  std::optional<Tensor> residual_input;
  if (residual) {
    tensor::check_rank(x.rank);
    // The first conv block consumes x, so the shortcut needs its own copy, taken before the move
    // below.
    residual_input.emplace(arenas.stack.alloc(x.dims()));
    tensor::ops::copy::copy_strided(*residual_input, x);
  }

  if (!conv_blocks[0]) fatal("Block should exist");
  Tensor y = conv_blocks[0]->forward(arenas, std::move(x));
  for (uint64_t s = 1; s < repeat; ++s) {
    // The ReLU comes before each block after the first, so the last block's output reaches the
    // gate without one. With repeat 3 the order is block, ReLU, block, ReLU, block.
    tensor::ops::activations::relu(y);
    if (s >= kConvBlockSlots) fatal_index(s, kConvBlockSlots);
    if (!conv_blocks[s]) fatal("Block should exist");
    y = conv_blocks[s]->forward(arenas, std::move(y));
  }

  Tensor z = squeeze_excite.forward(arenas, std::move(y));

  if (residual) {
    if (!residual_input) fatal("Residual input should exist");
    Tensor r =
        residual->norm.forward(arenas, residual->conv.forward(arenas, std::move(*residual_input)));
    // The shapes match because the 1x1 convolution brings Cin to C and both paths keep T. Adding
    // after the gate leaves the shortcut unscaled by it.
    tensor::ops::math::add_assign(z, r);
    r.release();
  }
  // Runs with or without a shortcut; when there is one it must follow the addition, so that it
  // acts on the sum.
  tensor::ops::activations::relu(z);
  return z;
}

}  // namespace zirvo::custom_layers::titanet::jasper_block
