#pragma once
// The speaker-embedding network: log-mel features of a buffered utterance, an encoder of five
// Jasper blocks, attentive statistics pooling, a batch normalisation and a 1x1 convolution to
// the embedding, and a final length normalisation to unit Euclidean norm.
//
// The architecture is fixed in the program (kTitaNetLayout); the model file supplies the mel
// filterbank and the weights. Other layouts exist for tests only. The network keeps no state
// between passes and takes every working tensor from the arenas it is given.

#include <cstdint>
#include <string>

#include "qormodel/src/container/network.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/titanet/attentive_pool_layer.h"
#include "zirvo/src/custom_layers/titanet/conv_asr_encoder.h"
#include "zirvo/src/layers/batch_norm_1d.h"
#include "zirvo/src/layers/conv1d.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::titanet {

using qormodel::network::TitaNetParams;

struct TitaNetLayout {
  conv_asr_encoder::Architecture blocks;
  uint64_t attention_channels;  // A
  uint64_t embedding_size;      // D
};

// The architecture every TitaNet model file is run with: 80 mel features, encoder output
// C = 3072, 128 attention channels, 192 embedding values.
inline constexpr TitaNetLayout kTitaNetLayout{{{{80, 1024, 1, 3, 1, 8, false},
                                                {1024, 1024, 3, 7, 1, 8, true},
                                                {1024, 1024, 3, 11, 1, 8, true},
                                                {1024, 1024, 3, 15, 1, 8, true},
                                                {1024, 3072, 1, 1, 1, 8, false}}},
                                              128,
                                              192};

// Epsilon of the normalisation before the embedding convolution (float 0x3727C5AC).
inline constexpr float kFinalNormEps = 1e-5f;

struct TitaNet {
  const tensor::Tensor& filterbank;  // [1, M, F]
  conv_asr_encoder::ConvAsrEncoder encoder;
  layers::batch_norm_1d::BatchNorm1d final_norm;  // 2C features
  attentive_pool_layer::AttentivePoolLayer pool;
  layers::conv1d::Conv1d final_conv;  // 2C -> D, kernel 1

  // Stops with "Params should exist" for an absent block record and with the Jasper block's
  // messages for a missing conv block or residual.
  explicit TitaNet(const TitaNetParams& params,
                   const TitaNetLayout& layout = kTitaNetLayout) noexcept;

  // What the constructor or a forward pass over `bins` spectrum bins would stop on, as a reason:
  // a missing block, conv block or residual record, a filterbank that is not [n >= 1, M, F]
  // with M the first block's input channels, and every weight whose shape differs from what
  // the layout derives. Run before constructing.
  static layers::ShapeProblem check(const TitaNetParams& params, uint64_t bins,
                                    const TitaNetLayout& layout = kTitaNetLayout);

  uint64_t embedding_size() const noexcept { return final_conv.out_channels; }

  // The embedding of an utterance of `frames` >= 1 frames of `bins` bins, laid out as
  // mel_features::compute takes it. The result is an Owned [1, D] tensor of unit Euclidean
  // norm (all zeros stay zeros); every arena tensor has been released.
  tensor::Tensor forward(arena::ArenaSet& arenas, const float* spectrum, uint64_t spectrum_len,
                         uint64_t bins, uint64_t frames) const noexcept;
};

// Scales the tensor's elements (read as contiguous data) to unit Euclidean norm, the sum of
// squares taken in double precision; an all-zero or non-finite norm leaves them unchanged.
void normalize_length(tensor::Tensor& t) noexcept;

}  // namespace zirvo::custom_layers::titanet
