#pragma once
// The Jasper block of the speaker-embedding encoder: [B, Cin, T] to [B, C, T] through one to
// three separable convolution blocks (depthwise convolution, 1x1 convolution, batch
// normalisation; ReLU between blocks, none after the last), the squeeze-excite channel gate,
// an optional 1x1 residual branch added after the gate, and a final ReLU. T is preserved.
//
// A block holds references into the model's weights only; it is built once and keeps no
// state between passes.

#include <array>
#include <cstdint>
#include <optional>

#include "qormodel/src/container/network.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/titanet/squeeze_excite.h"
#include "zirvo/src/layers/batch_norm_1d.h"
#include "zirvo/src/layers/conv1d.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::titanet::jasper_block {

using qormodel::network::JasperBlockParams;
using qormodel::network::JasperConvBlockParams;
using qormodel::network::JasperResidualParams;

inline constexpr uint64_t kConvBlockSlots = 3;
// Epsilon of every batch normalisation inside a block (float 0x3A83126F).
inline constexpr float kNormEps = 0.001f;

// One row of the encoder's architecture.
struct JasperArchitecture {
  uint64_t in_channels;   // Cin
  uint64_t out_channels;  // C
  uint64_t repeat;        // R, conv blocks run (1 to 3)
  uint64_t kernel;        // k
  uint64_t dilation;      // d
  uint64_t reduction;     // r of the squeeze-excite gate
  bool residual;
};

struct JasperConvBlock {
  layers::batch_norm_1d::BatchNorm1d norm;  // C features
  layers::conv1d::Conv1d depthwise;         // Cs channels, one group each, padding d (k - 1) / 2
  layers::conv1d::Conv1d pointwise;         // Cs -> C, kernel 1

  // Cs is Cin for conv block 0 and C for the others.
  JasperConvBlock(const JasperConvBlockParams& params, const JasperArchitecture& row,
                  uint64_t conv_channels) noexcept;

  layers::ShapeProblem check_shapes() const;

  // norm(pointwise(depthwise(x))); x is consumed, the result is a new heap tensor.
  tensor::Tensor forward(arena::ArenaSet& arenas, tensor::Tensor x) const noexcept;
};

struct JasperResidual {
  layers::batch_norm_1d::BatchNorm1d norm;  // C features
  layers::conv1d::Conv1d conv;              // Cin -> C, kernel 1

  JasperResidual(const JasperResidualParams& params, const JasperArchitecture& row) noexcept;
  layers::ShapeProblem check_shapes() const;
};

struct JasperBlock {
  uint64_t repeat;
  squeeze_excite::SqueezeExcite squeeze_excite;
  std::array<std::optional<JasperConvBlock>, kConvBlockSlots> conv_blocks;
  std::optional<JasperResidual> residual;

  // Conv blocks 0 .. R - 1 from the stored records (an absent one stops with "Params should
  // exist"); the residual when the row asks for one ("JasperBlock residual params should
  // exist" when the record lacks it). Conv blocks beyond R and a residual the row does not ask
  // for are ignored whatever the file holds. The stored record's own count is not read.
  JasperBlock(const JasperArchitecture& row, const JasperBlockParams& params) noexcept;

  // What the constructor and a forward pass would stop on, as a reason: a repeat outside
  // 1 .. 3, a zero reduction, a missing conv block or residual record, and every weight whose
  // shape differs from what the row derives. Run before constructing.
  static layers::ShapeProblem check(const JasperArchitecture& row, const JasperBlockParams& params);

  // x [B, Cin, T] is consumed; the result is a new heap tensor [B, C, T].
  tensor::Tensor forward(arena::ArenaSet& arenas, tensor::Tensor x) const noexcept;
};

}  // namespace zirvo::custom_layers::titanet::jasper_block
