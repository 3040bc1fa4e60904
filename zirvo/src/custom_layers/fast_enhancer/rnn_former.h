#pragma once
// The RnnFormer stage between the FastEnhancer's encoder and decoder, on the deepest skip
// tensor x = [1, C, 1, F']:
//
//   freq_in (F' -> H along frequency), rnn_in_conv (1x1, C -> D), the blocks in order on
//   [1, 1, H, D], rnn_out_conv (1x1, D -> C), freq_out (H -> F'), plus x.
//
// The blocks used are the first min(n_blk, 8); a count above 8 runs the eight stored ones.

#include <array>
#include <cstdint>
#include <optional>

#include "qormodel/src/container/network.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/common/conv2d_norm_act.h"
#include "zirvo/src/custom_layers/fast_enhancer/rnn_former_block.h"
#include "zirvo/src/layers/linear.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::fast_enhancer::rnn_former {

using common::conv2d_norm_act::Conv2dNormAct;
using common::conv2d_norm_act::Conv2dNormActConfig;
using FastEnhancerParams = qormodel::network::FastEnhancerParams;
using rnn_former_block::RnnFormerBlock;

inline constexpr uint64_t kSlots = qormodel::network::kFastEnhancerSlots;

// The 1x1 convolutions, without activation: C -> D in, D -> C out.
Conv2dNormActConfig in_conv_config(const FastEnhancerParams& params) noexcept;
Conv2dNormActConfig out_conv_config(const FastEnhancerParams& params) noexcept;

struct RnnFormer {
  layers::linear::Linear freq_in;   // F' -> H
  layers::linear::Linear freq_out;  // H -> F'
  Conv2dNormAct rnn_in_conv;
  Conv2dNormAct rnn_out_conv;
  std::array<std::optional<RnnFormerBlock>, kSlots> blocks;
  uint64_t block_count = 0;  // n_blk as stored

  // Borrows the record's tensors. An absent block below min(n_blk, 8) stops with
  // "Item should exist". Run `check` first for anything read from a file.
  RnnFormer(const FastEnhancerParams& params, uint64_t reduced_bins) noexcept;

  // Whether the stage can be built and run on maps of `reduced_bins` (F') bins: the linear
  // layers, both convolutions, and every block in use stored and of its shapes.
  static layers::ShapeProblem check(const FastEnhancerParams& params, uint64_t reduced_bins);

  // The blocks in use: min(n_blk, 8).
  uint64_t blocks_in_use() const noexcept;

  // x [1, C, 1, F'] is read and kept; result a heap-arena tensor [1, C, 1, F'].
  tensor::Tensor forward(arena::ArenaSet& arenas, const tensor::Tensor& x) noexcept;

  // Zeroes the kept state of every block in use (a block missing among them stops).
  void zero_state() noexcept;
};

}  // namespace zirvo::custom_layers::fast_enhancer::rnn_former
