#pragma once
// The multi-layer GRU: one to four stacked unidirectional layers with the gate convention
// reset, update, new (r, z, n), over a whole sequence or a single frame. The owner keeps the
// hidden state between calls: it passes what it holds (nothing before the first call) and
// stores the state that comes back, so each call continues where the previous one ended.

#include <array>
#include <cstdint>
#include <optional>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/matmul/matmul.h"
#include "zirvo/src/layers/gru_cell.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/params/gru_params.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::layers::gru {

struct GruConfig {
  uint64_t input_size = 0;   // kept, not checked by the forward pass
  uint64_t hidden_size = 0;  // H
  uint64_t num_layers = 0;   // L, 1 to 4
  uint8_t batch_first = 0;   // rank-3 input [B, T, F] (1) or [T, B, F] (0)
  uint8_t bias = 0;          // 1 requires both biases of every used layer
};

// References into one stored layer; an empty slot has no weight_ih.
struct GruLayerRef {
  const tensor::Tensor* weight_ih = nullptr;
  const tensor::Tensor* weight_hh = nullptr;
  const tensor::Tensor* bias_ih = nullptr;
  const tensor::Tensor* bias_hh = nullptr;
};

struct GruOutput {
  tensor::Tensor output;  // last layer's state per step: [T, H], [T, B, H] or [B, T, H]
  tensor::Tensor state;   // [L, H] or [L, B, H] after the last step
};

struct GruLayer {
  // One time step of one layer: h ([B, H], updated in place) from x ([B, F]; B is x's first
  // dimension). Two stack slots [B, 3H] hold the gate pre-activations and are released, so
  // the stack top returns to where it was. Biases are added only when the layer has both.
  static void step(
      uint64_t hidden, arena::stack_arena::StackArena& stack, tensor::Tensor& h,
      const tensor::Tensor& x, const GruLayerRef& layer,
      tensor::ops::matmul::ProductPath path = tensor::ops::matmul::ProductPath::RealTime) noexcept;
};

struct Gru {
  uint64_t num_layers = 0;
  uint64_t input_size = 0;
  uint64_t hidden_size = 0;
  std::array<GruLayerRef, kGruLayerSlots> layers{};
  uint8_t batch_first = 0;

  // Checks the used slots layer by layer: a missing layer stops with
  // "GruParams missing layer parameters"; with bias on, a missing bias_ih with
  // "GRU layer was configured with bias but no input-hidden bias was provided", then a missing
  // bias_hh with "GRU layer was configured with bias but no hidden-hidden bias was provided".
  // More than four layers stop with the index error after the four slots are checked.
  // Stops when the configuration has no layer (the output would never be written) or when a
  // configured layer's parameters or biases are missing.
  Gru(const GruConfig& config, const GruParams& params) noexcept;

  // The first inconsistency of the used layers' weights: weight_ih [input, 3H] (input_size for
  // layer 0, H above), weight_hh [H, 3H], biases of at least 3H contiguous values, H above 0.
  ShapeProblem check_shapes() const;

  // Input [T, F], or [T, B, F] / [B, T, F] by batch_first; any other rank stops with
  // "Input must have 2 or 3 dimensions". The state is the one passed in (updated in place) or
  // a zero state taken once from the bump arena. The input is released; the output is one
  // heap block.
  GruOutput forward(arena::ArenaSet& arenas, tensor::Tensor input,
                    std::optional<tensor::Tensor> state,
                    tensor::ops::matmul::ProductPath path =
                        tensor::ops::matmul::ProductPath::RealTime) const noexcept;
};

}  // namespace zirvo::layers::gru
