#pragma once
// The grouped linear layer: a linear layer split into up to eight independent groups along
// the feature axis. Each output row is the concatenation over groups g of
// (input columns of group g) * W_g + b_g, with in_features / groups inputs and
// out_features / groups outputs per group (truncating division: input columns from
// groups * in_per_group on are not read).
//
// Building from a model file: `GroupedLinear::check` answers, as a value, whether the layer can
// be built and run (a group count of 0 or above 8, a missing group, a weight or bias of the
// wrong shape are refused there); the constructor's and forward pass's stops are left for
// internal invariants.

#include <array>
#include <cstdint>
#include <optional>

#include "qormodel/src/container/layer_records.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/layers/linear.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::dfn::grouped_linear {

// The stored weights: a kept size (not read) and eight optional per-group linear records;
// slot g holds group g's [in_per_group, out_per_group] weight and optional bias.
using GroupedLinearParams = qormodel::layers::GroupedLinearParams;

inline constexpr uint64_t kGroupSlots = qormodel::layers::kGroupedLinearSlots;

struct GroupedLinearConfig {
  uint64_t in_features = 0;
  uint64_t out_features = 0;
  uint64_t groups = 0;  // 1 to 8
};

struct GroupedLinear {
  // Slot g serves group g; slots from `groups` on are empty.
  std::array<std::optional<layers::linear::Linear>, kGroupSlots> layers;
  uint64_t groups = 0;
  uint64_t in_per_group = 0;
  uint64_t out_per_group = 0;

  // Borrows the params' tensors, which must outlive the layer. A group count of 0 stops with
  // "attempt to divide by zero"; a group below min(groups, 8) without weights with
  // "Params should exist". Run `check` first for anything read from a file.
  GroupedLinear(const GroupedLinearConfig& config, const GroupedLinearParams& params) noexcept;

  // Whether the layer can be built and run: 1 to 8 groups, at least one input and one output
  // per group, every used slot present with a weight [in_per_group, out_per_group] and a bias,
  // when present, of at least out_per_group values. The first problem found, or nothing.
  static layers::ShapeProblem check(const GroupedLinearConfig& config,
                                    const GroupedLinearParams& params);

  // Width of every output row: groups * out_per_group.
  uint64_t output_width() const noexcept { return groups * out_per_group; }

  // x [N, I] (its own strides) or [B, T, I] (read as a contiguous [B * T, I] matrix) is
  // consumed; result a heap-arena tensor [N, output_width()] or [B, T, output_width()].
  // Another rank r stops with "{r}-dimensional inputs are not supported", an empty slot
  // reached with "Layer should exist", a ninth group with the index error.
  tensor::Tensor forward(arena::ArenaSet& arenas, tensor::Tensor x) const noexcept;
};

}  // namespace zirvo::custom_layers::dfn::grouped_linear
