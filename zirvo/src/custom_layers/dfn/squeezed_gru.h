#pragma once
// The squeezed GRU: a grouped linear input projection (input_size -> hidden_size, optional
// ReLU), a multi-layer GRU that keeps its hidden state from call to call, and an optional
// grouped linear output projection (hidden_size -> output_size, optional ReLU).
//
// The kept state is absent after construction, made by the first forward pass (from a zero
// state) and replaced by every later one; `zero_state` clears it in place for a runner's reset
// and keeps the tensor, so the next pass starts from zeros again without taking memory.
//
// Building from a model file: `SqueezedGru::check` answers, as a value, whether the layer can
// be built and run; the constructor's and forward pass's stops are left for internal
// invariants.

#include <cstdint>
#include <optional>

#include "qormodel/src/container/network.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/dfn/grouped_linear.h"
#include "zirvo/src/layers/gru.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::dfn::squeezed_gru {

// The stored weights: `linear_in` (grouped), `gru`, optional `linear_out` (grouped).
using SqueezedGruParams = qormodel::network::SqueezedGruParams;

struct SqueezedGruConfig {
  std::optional<uint64_t> output_size;  // present: an output projection to this width
  uint64_t num_layers = 1;              // GRU layers, 1 to 4
  uint64_t linear_groups = 1;
  uint8_t batch_first = 1;         // input [B, T, F] (1) or [T, B, F] (0)
  bool linear_activation = false;  // ReLU after each projection
  uint64_t input_size = 0;
  uint64_t hidden_size = 0;
};

struct SqueezedGru {
  grouped_linear::GroupedLinear linear_in;  // input_size -> hidden_size
  layers::gru::Gru gru;                     // hidden_size -> hidden_size, with biases
  std::optional<grouped_linear::GroupedLinear> linear_out;  // hidden_size -> output_size
  bool linear_activation = false;
  std::optional<tensor::Tensor> state;  // kept GRU hidden state; absent until the first pass

  // Borrows the params' tensors, which must outlive the layer. Stops as GroupedLinear and Gru
  // do for missing records, and with "SqueezedGru is configured with an output layer but no
  // weights were provided" when output_size is present without linear_out. Run `check` first
  // for anything read from a file.
  SqueezedGru(const SqueezedGruConfig& config, const SqueezedGruParams& params) noexcept;

  // Whether the layer can be built and run: both projections as GroupedLinear::check sees
  // them, an input projection exactly hidden_size wide (hidden_size divisible by the groups),
  // 1 to 4 GRU layers all stored with both biases and of the GRU's shapes, and the output
  // projection's weights when an output size is configured. The first problem, or nothing.
  static layers::ShapeProblem check(const SqueezedGruConfig& config,
                                    const SqueezedGruParams& params);

  // Width of the output rows: the output projection's, or hidden_size without one.
  uint64_t output_width() const noexcept;

  // x [B, T, input_size] (or [T, B, input_size] when not batch-first) is consumed; result a
  // heap-arena tensor [B, T, output_width()]. Continues from the kept state and keeps the new
  // one; the first pass takes its zero state from the bump arena once.
  tensor::Tensor forward(arena::ArenaSet& arenas, tensor::Tensor x) noexcept;

  // Sets every element of the kept state to 0 in place; nothing when there is none yet.
  void zero_state() noexcept;
};

}  // namespace zirvo::custom_layers::dfn::squeezed_gru
