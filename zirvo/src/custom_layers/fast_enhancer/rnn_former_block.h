#pragma once
// One RnnFormer block over e = [1, 1, H, D]: H frequency rows of D channels.
//
//   y   = gru_proj(GRU(e)) + e      the GRU runs along time: each of the H rows is its own
//                                   sequence (batch H), advancing one step per frame from the
//                                   state the block keeps
//   out = out_proj(fc2(relu(fc1(y^T)))^T) + y
//                                   the frequency MLP mixes the H rows of every channel
//
// The kept state ([1, H, D]) is absent after construction, so the first frame runs from zeros;
// every forward pass replaces it, and `zero_state` clears it in place for a reset.

#include <cstdint>
#include <optional>

#include "qormodel/src/container/network.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/layers/gru.h"
#include "zirvo/src/layers/linear.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::fast_enhancer::rnn_former_block {

using RnnFormerBlockParams = qormodel::network::RnnFormerBlockParams;
using qormodel::network::LinearParams;

// The block's widths: D channels, H frequency rows, H2 hidden units of the frequency MLP.
struct RnnFormerBlockConfig {
  uint64_t channels = 0;     // D
  uint64_t freq_bins = 0;    // H
  uint64_t freq_hidden = 0;  // H2
};

// A linear layer over the stored record, in_features -> out_features.
layers::linear::Linear linear_of(const LinearParams& params, uint64_t in, uint64_t out) noexcept;

// The weight [in, out] and a bias of at least `out` values, named `what` in the problem.
layers::ShapeProblem check_linear(const char* what, const LinearParams& params, uint64_t in,
                                  uint64_t out);

struct RnnFormerBlock {
  std::optional<tensor::Tensor> state;  // the GRU's hidden state between frames
  layers::gru::Gru gru;                 // D -> D, one layer, time-major, with biases
  layers::linear::Linear gru_proj;      // D -> D
  layers::linear::Linear freq_fc1;      // H -> H2
  layers::linear::Linear freq_fc2;      // H2 -> H
  layers::linear::Linear out_proj;      // D -> D

  // Borrows the record's tensors, which must outlive the block. Stops as Gru does for a
  // missing layer or bias. Run `check` first for anything read from a file.
  RnnFormerBlock(const RnnFormerBlockConfig& config, const RnnFormerBlockParams& params) noexcept;

  // Whether the block can be built and run: widths of at least 1, the GRU's single layer
  // stored with both biases and of the GRU's shapes, and the four linear layers' weights.
  static layers::ShapeProblem check(const RnnFormerBlockConfig& config,
                                    const RnnFormerBlockParams& params);

  // e [1, 1, H, D] is consumed; result a heap-arena tensor [1, 1, H, D]. Another rank stops
  // with "Unexpected shape".
  tensor::Tensor forward(arena::ArenaSet& arenas, tensor::Tensor e) noexcept;

  // Sets every element of the kept state to 0 in place; nothing when there is none yet.
  void zero_state() noexcept;
};

}  // namespace zirvo::custom_layers::fast_enhancer::rnn_former_block
