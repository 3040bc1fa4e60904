#pragma once
// The voice-activity head of the DeepFilterNet-style networks: it turns the encoder's
// embedding into one speech probability per frame.
//
//   embedding [B, 1, T', G] -> input_conv (1 -> K) -> blocks 0 .. min(extra_layers, 4) - 1
//   (K -> K) -> feature_linear over the feature axis (G -> 1) -> [B, T', K]
//   -> channel_linear over the channel axis (K -> 1) -> sigmoid -> [B, T'']
//
// Every convolution is a Conv2dNormAct with batch norm, ReLU and centred frequency padding,
// stride 1 and no time padding: the feature width stays G, and each convolution shortens the
// time axis by kt - 1 frames (none for the kt = 1 the networks use). An `extra_layers` above
// 4 behaves as 4. The head keeps no state.
//
// Building from a model file: `VadDecoder::check` answers, as a value, whether the head can be
// built and run on an embedding of the given frame count (every block the configuration asks
// for present, every weight of its shape, and convolutions that keep the G features the
// feature layer reads); only then does the network builder call the constructor.

#include <array>
#include <cstdint>
#include <optional>

#include "qormodel/src/container/layer_records.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/common/conv2d_norm_act.h"
#include "zirvo/src/layers/linear.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::dfn::vad_decoder {

// The stored weights: the input convolution, linear1 (features -> 1), linear2
// (channels -> 1), a kept size (not read) and four optional extra convolutions.
using VadDecoderParams = qormodel::layers::VadDecoderParams;

inline constexpr uint64_t kBlockSlots = qormodel::layers::kVadDecoderExtraSlots;

struct VadDecoderConfig {
  std::array<uint64_t, 2> kernel_size{1, 1};  // (kt, kf) of every convolution
  uint64_t input_features = 0;                // G, the embedding width
  uint64_t in_channels = 1;
  uint64_t channels = 0;      // K
  uint64_t extra_layers = 0;  // blocks after the input convolution, 4 used
  uint64_t lookahead = 0;
};

struct VadDecoder {
  common::conv2d_norm_act::Conv2dNormAct input_conv;  // in_channels -> K
  // Block i is present when i < extra_layers: K -> K.
  std::array<std::optional<common::conv2d_norm_act::Conv2dNormAct>, kBlockSlots> blocks;
  layers::linear::Linear feature_linear;  // G -> 1
  layers::linear::Linear channel_linear;  // K -> 1
  uint64_t extra_layers = 0;

  // Borrows the params' tensors, which must outlive the head. A block the configuration asks
  // for without weights stops with "Params should exist"; the blocks' own construction stops
  // apply. Run `check` first for anything read from a file.
  VadDecoder(const VadDecoderConfig& config, const VadDecoderParams& params) noexcept;

  // Whether the head can be built and run on an embedding [B, 1, frames, G]: every used
  // block stored and of its shapes, convolutions that fit and keep G features, a feature
  // weight [G, 1] and a channel weight [K, 1] with biases of at least one value. The first
  // problem found, or nothing.
  static layers::ShapeProblem check(const VadDecoderConfig& config, const VadDecoderParams& params,
                                    uint64_t frames);

  // x [B, in_channels, T', G] (contiguous) is consumed; the result is a heap-arena tensor
  // [B, T''] of speech probabilities, one per output frame. A block missing at run time stops
  // with "Expected block".
  tensor::Tensor forward(arena::ArenaSet& arenas, tensor::Tensor x) const noexcept;

  // The head on an encoder's embedding [B, T', G] (read, not consumed): a contiguous stack copy
  // with an axis of extent 1 inserted at position 1, then `forward`.
  tensor::Tensor forward_embedding(arena::ArenaSet& arenas,
                                   const tensor::Tensor& embedding) const noexcept;
};

}  // namespace zirvo::custom_layers::dfn::vad_decoder
