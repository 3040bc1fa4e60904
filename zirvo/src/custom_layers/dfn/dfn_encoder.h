#pragma once
// The encoder shared by the DeepFilterNet-style networks (the enhancer and the dedicated VAD
// network). It reads two views of the newest spectrum frames and produces the skip tensors
// of the decoders plus a recurrent embedding that carries the temporal context from hop to
// hop.
//
//   ERB path:  ERB features [B, 1, W, E] -> erb_conv0 -> e0 -> erb_conv1 (stride 2) -> e1
//              -> erb_conv2 (stride 2) -> e2 -> erb_conv3 -> e3
//   DF path:   low-bin spectrum [B, 2, W, df_bins] -> df_conv0 -> c0 -> df_conv1 -> c1
//              -> [B, T', F1 * C] (index f * C + c) -> df_embedding, ReLU -> d [B, T', M]
//   combine:   e3 as [B, T', F3 * C] followed by d -> [B, T', 2M] -> gru -> emb [B, T', H]
//
// with C = conv_channels, M = (E * C) / 4 and D = (df_bins * C) / 2. Every convolution is a
// Conv2dNormAct with batch norm, ReLU and centred frequency padding. The two input
// convolutions have no time padding (each shortens the time axis by kt0 - 1 frames); the
// others pad causally and keep it, so a window of W = kt0 frames gives T' = 1 everywhere.
//
// The only state is the kept hidden state of `gru`: absent after construction, made by the
// first forward pass, replaced by every later one; `zero_state` clears it for a reset.
//
// Building from a model file: `DfnEncoder::check` answers, as a value, whether the layers can
// be built from the record and run on a window of the given length (every weight shape, the
// extents the convolutions produce, and the widths the embedding and the GRU read); only then
// does the network builder call the constructor, whose stops are left for internal invariants.

#include <array>
#include <cstdint>
#include <optional>

#include "qormodel/src/container/network.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/common/conv2d_norm_act.h"
#include "zirvo/src/custom_layers/dfn/grouped_linear.h"
#include "zirvo/src/custom_layers/dfn/squeezed_gru.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::dfn::encoder {

// The stored weights: erb_conv0..3, df_conv0, df_conv1, df_embedding and gru.
using DfnEncoderParams = qormodel::network::DfnEncoderParams;

// The settings a network builder fills from its network description.
struct DfnEncoderConfig {
  uint64_t erb_bands = 0;  // E
  uint64_t df_bins = 0;
  uint64_t conv_channels = 0;                  // C
  std::array<uint64_t, 2> input_kernel{1, 1};  // (kt0, kf0) of erb_conv0 and df_conv0
  std::array<uint64_t, 2> conv_kernel{1, 1};   // (kt, kf) of the other convolutions
  uint64_t linear_groups = 1;
  uint64_t gru_hidden_size = 0;  // H
  uint64_t gru_layers = 1;
  uint64_t input_lookahead = 0;
  bool separable = false;
};

// M = (E * C) / 4 and D = (df_bins * C) / 2, the product formed first; nothing when it
// overflows.
std::optional<uint64_t> erb_embedding_width(const DfnEncoderConfig& config) noexcept;
std::optional<uint64_t> df_embedding_input_width(const DfnEncoderConfig& config) noexcept;

// The extents the encoder produces for a window of `frames` frames (filled by `check`).
struct DfnEncoderSizes {
  uint64_t frames = 0;                 // T' of every output
  std::array<uint64_t, 4> erb_bins{};  // frequency extents of e0, e1, e2, e3
  uint64_t df_bins0 = 0;               // frequency extent of c0
  uint64_t df_bins1 = 0;               // frequency extent of df_conv1's output
};

// The encoder's result, six heap-arena tensors: the outputs of the four ERB-path
// convolutions [B, C, T', F_i], the embedding [B, T', H] and the output of df_conv0
// [B, C, T', df_bins]. The caller owns and releases them.
struct DfnEncoderOutput {
  tensor::Tensor e0;
  tensor::Tensor e1;
  tensor::Tensor e2;
  tensor::Tensor e3;
  tensor::Tensor emb;
  tensor::Tensor c0;
};

struct DfnEncoder {
  common::conv2d_norm_act::Conv2dNormAct erb_conv0;  // 1 -> C, input_kernel, no time padding
  common::conv2d_norm_act::Conv2dNormAct erb_conv1;  // C -> C, conv_kernel, freq stride 2
  common::conv2d_norm_act::Conv2dNormAct erb_conv2;  // C -> C, conv_kernel, freq stride 2
  common::conv2d_norm_act::Conv2dNormAct erb_conv3;  // C -> C, conv_kernel, freq stride 1
  common::conv2d_norm_act::Conv2dNormAct df_conv0;   // 2 -> C, input_kernel, no time padding
  common::conv2d_norm_act::Conv2dNormAct df_conv1;   // C -> C, conv_kernel, freq stride 2
  grouped_linear::GroupedLinear df_embedding;        // D -> M, linear_groups
  squeezed_gru::SqueezedGru gru;                     // 2M -> H, ReLU projection, kept state

  // Builds the layers in the order above, borrowing the params' tensors (which must outlive
  // the encoder). The layers' construction stops apply; run `check` first for a file.
  DfnEncoder(const DfnEncoderConfig& config, const DfnEncoderParams& params) noexcept;

  // Whether the encoder can be built from these and run on a window of `frames` frames: every
  // layer's own check, convolutions that fit the extents they receive, the same output frame
  // count on both paths, and rows at least as wide as the embedding and the GRU read. The
  // first problem found, or nothing; on success `sizes` (when given) receives the extents.
  static layers::ShapeProblem check(const DfnEncoderConfig& config, const DfnEncoderParams& params,
                                    uint64_t frames, DfnEncoderSizes* sizes = nullptr);

  // x_erb [B, 1, W, E] and x_df [B, 2, W, df_bins] (both contiguous) are consumed. Continues
  // from the kept GRU state and keeps the new one; the first pass takes the zero state from
  // the bump arena once. Temporaries come from the stack arena, the outputs from the heap.
  DfnEncoderOutput forward(arena::ArenaSet& arenas, tensor::Tensor x_erb,
                           tensor::Tensor x_df) noexcept;

  // Sets the kept GRU state to 0 in place; nothing before the first pass.
  void zero_state() noexcept { gru.zero_state(); }
};

}  // namespace zirvo::custom_layers::dfn::encoder
