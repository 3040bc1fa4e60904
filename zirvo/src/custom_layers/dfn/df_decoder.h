#pragma once
// The deep-filter decoder of the DeepFilterNet: the encoder's embedding and the output of its
// first DF convolution become T complex filter taps for each of the low `df_bins` bins.
//
//   emb [1, T', H] -> gru (ReLU projection) -> output (grouped linear, H -> 2 T df_bins)
//   -> Tanh (or nothing for Linear) -> [1, 1, df_bins, 2T]
//   + proj(c0) permuted to [1, 1, df_bins, 2T]
//   -> coefficients [1, 2, df_bins, T]: the real part of tap t at 2t, the imaginary at 2t + 1
//
// The only state is the kept hidden state of `gru`, zeroed in place by `zero_state`.
//
// Building from a model file: `DfDecoder::check` answers, as a value, whether the layers can
// be built and run on the encoder's extents (every weight shape, an output exactly 2 T df_bins
// wide, a proj map over the same bins, and an output activation the decoder supports).

#include <cstdint>
#include <optional>

#include "qormodel/src/container/network.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/common/conv2d_norm_act.h"
#include "zirvo/src/custom_layers/dfn/dfn_encoder.h"
#include "zirvo/src/custom_layers/dfn/grouped_linear.h"
#include "zirvo/src/custom_layers/dfn/squeezed_gru.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::dfn::df_decoder {

using DfDecoderParams = qormodel::network::DfDecoderParams;
using tensor::ops::activations::Activation;

struct DfDecoderConfig {
  uint64_t conv_channels = 0;  // C
  uint64_t df_bins = 0;
  uint64_t taps = 0;             // T = df_taps
  uint64_t gru_hidden_size = 0;  // H
  uint64_t gru_layers = 1;
  uint64_t linear_groups = 1;
  bool separable = false;
  std::optional<Activation> output_activation;  // absent: Tanh
};

struct DfDecoder {
  common::conv2d_norm_act::Conv2dNormAct proj;  // 1x1, C -> 2T
  squeezed_gru::SqueezedGru gru;                // H -> H
  grouped_linear::GroupedLinear output;         // H -> 2T df_bins
  uint64_t df_bins = 0;
  uint64_t coef_width = 0;  // 2T
  Activation activation = Activation::Tanh;

  // Borrows the params' tensors, which must outlive the decoder. Run `check` first for a file.
  DfDecoder(const DfDecoderConfig& config, const DfDecoderParams& params) noexcept;

  // Whether the decoder can be built from these and run on the encoder outputs of `sizes`.
  // The first problem found, or nothing.
  static layers::ShapeProblem check(const DfDecoderConfig& config, const DfDecoderParams& params,
                                    const encoder::DfnEncoderSizes& sizes);

  // emb [1, T', H] and c0 [1, C, 1, df_bins] are consumed. Result: the coefficients, a
  // stack-arena tensor [1, 2, df_bins, T]. An emb of rank below 2 stops with
  // "Unexpected input shape [..]", an activation other than Tanh or Linear with
  // "Unsupported activation {name} in DfDecoder".
  tensor::Tensor forward(arena::ArenaSet& arenas, tensor::Tensor emb, tensor::Tensor c0) noexcept;

  void zero_state() noexcept { gru.zero_state(); }
};

}  // namespace zirvo::custom_layers::dfn::df_decoder
