#pragma once
// The ERB decoder of the DeepFilterNet: the encoder's embedding and its four skip tensors
// become one gain per ERB band.
//
//   emb [B, T', H] -> gru (ReLU projections, H -> (E * C) / 4) -> [B, C, T3, F3]
//   x3 = proj3(e3) + that -> conv3 -> y3
//   x2 = proj2(e2) + y3   -> conv2 (pixel shuffle, bins doubled) -> y2
//   x1 = proj1(e1) + y2   -> conv1 (pixel shuffle, bins doubled) -> y1
//   x0 = proj0(e0) + y1   -> output_conv (C -> 1, Sigmoid unless the file names another)
//   gains [B, 1, T', E]
//
// Every convolution has batch norm and centred frequency padding; the proj layers are 1x1.
// The only state is the kept hidden state of `gru`, zeroed in place by `zero_state`.
//
// Building from a model file: `ErbDecoder::check` answers, as a value, whether the layers can
// be built and run on the encoder's extents (every weight shape, each sum of two maps of the
// same extents, gains as wide as the mask reads); only then does the network call the
// constructor.

#include <array>
#include <cstdint>
#include <optional>

#include "qormodel/src/container/network.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/common/conv2d_norm_act.h"
#include "zirvo/src/custom_layers/common/conv2d_norm_act_pixelshuffle.h"
#include "zirvo/src/custom_layers/dfn/dfn_encoder.h"
#include "zirvo/src/custom_layers/dfn/squeezed_gru.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::dfn::erb_decoder {

using ErbDecoderParams = qormodel::network::ErbDecoderParams;
using tensor::ops::activations::Activation;

struct ErbDecoderConfig {
  uint64_t erb_bands = 0;      // E
  uint64_t conv_channels = 0;  // C
  std::array<uint64_t, 2> conv_kernel{1, 1};
  uint64_t gru_hidden_size = 0;  // H
  uint64_t gru_layers = 1;
  uint64_t linear_groups = 1;
  bool separable = false;
  std::optional<Activation> output_activation;  // absent: Sigmoid
};

struct ErbDecoder {
  squeezed_gru::SqueezedGru gru;  // H -> (E * C) / 4
  common::conv2d_norm_act::Conv2dNormAct proj3;
  common::conv2d_norm_act::Conv2dNormAct proj2;
  common::conv2d_norm_act::Conv2dNormAct proj1;
  common::conv2d_norm_act::Conv2dNormAct proj0;
  common::conv2d_norm_act::Conv2dNormAct conv3;
  common::conv2d_norm_act_pixelshuffle::Conv2dNormActPixelShuffle conv2;
  common::conv2d_norm_act_pixelshuffle::Conv2dNormActPixelShuffle conv1;
  common::conv2d_norm_act::Conv2dNormAct output_conv;

  // Borrows the params' tensors, which must outlive the decoder. Run `check` first for a file.
  ErbDecoder(const ErbDecoderConfig& config, const ErbDecoderParams& params) noexcept;

  // Whether the decoder can be built from these and run on the encoder outputs of `sizes`:
  // every layer's own check, the GRU's rows re-described as C channels of the F3 bins of e3,
  // each sum of two maps of equal extents, and gains of exactly E bands. The first problem, or
  // nothing.
  static layers::ShapeProblem check(const ErbDecoderConfig& config, const ErbDecoderParams& params,
                                    const encoder::DfnEncoderSizes& sizes);

  // emb [B, T', H] (read; the GRU runs on a stack copy) and the skip tensors e0 .. e3
  // (consumed). Result: heap-arena gains [B, 1, T', E]. An e3 of rank other than 4 stops with
  // "Unexpected input shape".
  tensor::Tensor forward(arena::ArenaSet& arenas, const tensor::Tensor& emb, tensor::Tensor e0,
                         tensor::Tensor e1, tensor::Tensor e2, tensor::Tensor e3) noexcept;

  void zero_state() noexcept { gru.zero_state(); }
};

}  // namespace zirvo::custom_layers::dfn::erb_decoder
