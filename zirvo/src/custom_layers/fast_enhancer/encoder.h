#pragma once
// The FastEnhancer's encoder: an input convolution that turns the two spectrum planes of the
// newest la + 1 frames into C channels at F' = (N / 2) / S bins (frequency stride S), then up
// to eight C -> C convolutions, the first n_la of which look la frames ahead.
//
// Every stage's output is a skip tensor: skip 0 is the input convolution's, skip i + 1 the
// output of layer i. The decoder joins them back deepest first, so they are kept, each cut to
// its first (oldest) frame, until the frame is done. The window keeps its la + 1 frames
// through every layer: the lookahead padding after the input makes up for the kernel's extra
// frames.

#include <array>
#include <cstdint>
#include <optional>

#include "qormodel/src/container/network.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/common/conv2d_norm_act.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::fast_enhancer::encoder {

using common::conv2d_norm_act::Conv2dNormAct;
using common::conv2d_norm_act::Conv2dNormActConfig;
using FastEnhancerParams = qormodel::network::FastEnhancerParams;

inline constexpr uint64_t kSlots = qormodel::network::kFastEnhancerSlots;
// The input convolution's map and one per encoder layer.
inline constexpr uint64_t kMaxSkips = kSlots + 1;

// The skip tensors of one frame, shallowest first; `count` of them are filled. Each is a
// contiguous stack-arena tensor [1, C, 1, F'] that the decoder consumes from the end.
struct SkipTensors {
  std::array<tensor::Tensor, kMaxSkips> maps;
  uint64_t count = 0;

  // Releases every map still held, deepest first.
  void release_all() noexcept;
};

// Kernel (1, K), 2 -> C, frequency stride S, the network's activation.
Conv2dNormActConfig input_conv_config(const FastEnhancerParams& params) noexcept;
// Kernel (la_i + 1, Ke), C -> C, lookahead la_i = la for i < n_la and 0 after.
Conv2dNormActConfig layer_config(const FastEnhancerParams& params, uint64_t index) noexcept;

struct Encoder {
  Conv2dNormAct input_conv;
  std::array<std::optional<Conv2dNormAct>, kSlots> layers;
  uint64_t layer_count = 0;  // n_enc

  // Builds the input convolution and layers 0 .. min(n_enc, 8) - 1. An absent layer among
  // them stops with "Params should exist". Run `check` first for anything read from a file.
  explicit Encoder(const FastEnhancerParams& params) noexcept;

  // Whether the encoder can be built and keeps the window's frames and the F' bins through
  // every stage for an input of `window` frames and `bins` bins: at most 8 layers, each
  // stored, every block's own check. The first problem, or nothing.
  static layers::ShapeProblem check(const FastEnhancerParams& params, uint64_t window,
                                    uint64_t bins, uint64_t reduced_bins);

  // x [1, 2, la + 1, F - 1] (contiguous) is consumed; fills `skips` with n_enc + 1 maps cut to
  // their first frame.
  void forward(arena::ArenaSet& arenas, tensor::Tensor x, SkipTensors& skips) const noexcept;
};

}  // namespace zirvo::custom_layers::fast_enhancer::encoder
