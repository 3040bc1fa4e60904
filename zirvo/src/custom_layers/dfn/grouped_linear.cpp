/*
 * Applies one small linear map per group to that group's own slice of the input columns and writes
 * the results side by side in one output. `check` judges a configuration and its stored records
 * and returns the problem as a value, while the constructor and `forward` stop the program, so
 * `check` belongs before construction. The constructor fixes the per-group widths and borrows the
 * stored tensors; `forward` cuts input and output views from those widths, so each group writes
 * straight into its final place and no joining step is needed.
 */
#include "zirvo/src/custom_layers/dfn/grouped_linear.h"

#include <cinttypes>
#include <string>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/view.h"

namespace zirvo::custom_layers::dfn::grouped_linear {

using layers::shape_problem;
using layers::ShapeProblem;
using tensor::Tensor;
using tensor::ops::view::kEnd;
using tensor::ops::view::Range;

GroupedLinear::GroupedLinear(const GroupedLinearConfig& config,
                             const GroupedLinearParams& params) noexcept
    : groups(config.groups) {
  if (config.groups == 0) fatal("attempt to divide by zero");
  in_per_group = config.in_features / config.groups;
  out_per_group = config.out_features / config.groups;
  // The clamp keeps the slot index inside the eight-entry array, while `groups` keeps the
  // configured count, so a count of 9 gets through here and stops in `forward` at the ninth group.
  const uint64_t used = config.groups < kGroupSlots ? config.groups : kGroupSlots;
  for (uint64_t g = 0; g < used; ++g) {
    if (!params.groups[g]) fatal("Params should exist");
  }
  for (uint64_t g = 0; g < used; ++g) {
    const auto& slot = *params.groups[g];
    layers[g].emplace(layers::linear::Linear{slot.weight, in_per_group, out_per_group,
                                             slot.bias ? &*slot.bias : nullptr});
  }
}

ShapeProblem GroupedLinear::check(const GroupedLinearConfig& config,
                                  const GroupedLinearParams& params) {
  const char* what = "GroupedLinear";
  if (config.groups == 0) return shape_problem(what, "groups must be at least 1");
  if (config.groups > kGroupSlots) {
    return shape_problem(what, std::to_string(config.groups) + " groups, at most " +
                                   std::to_string(kGroupSlots) + " are stored");
  }
  // Division truncates: 3 inputs over 4 groups give 0 per group and are refused, while 10 inputs
  // over 4 groups pass with 2 each, leaving columns 8 and 9 unread.
  const uint64_t in = config.in_features / config.groups;
  const uint64_t out = config.out_features / config.groups;
  if (in == 0 || out == 0) {
    return shape_problem(what, std::to_string(config.in_features) + " inputs and " +
                                   std::to_string(config.out_features) +
                                   " outputs leave a group without features");
  }
  for (uint64_t g = 0; g < config.groups; ++g) {
    const std::string at = "GroupedLinear group " + std::to_string(g);
    const auto& slot = params.groups[g];
    // Must come before the checks below, which dereference the slot.
    if (!slot) return shape_problem(at.c_str(), "no weights stored");
    if (auto p = layers::check_matrix((at + " weight").c_str(), slot->weight, in, out)) return p;
    if (slot->bias) {
      if (slot->bias->rank > 4) return shape_problem((at + " bias").c_str(), "rank above 4");
      if (auto p = layers::check_per_channel((at + " bias").c_str(), *slot->bias, out)) return p;
    }
  }
  return std::nullopt;
}

Tensor GroupedLinear::forward(arena::ArenaSet& arenas, Tensor x) const noexcept {
  Tensor rows_view;
  uint64_t rows = 0;
  if (x.rank == 2) {
    rows = x.shape[2];
    rows_view = x.view();
  } else if (x.rank == 3) {
    // Batch and time fold into one row axis, since each row is mapped independently: [2, 5, I]
    // becomes 10 rows.
    rows = mul_or_stop(x.shape[1], x.shape[2]);
    const auto s = tensor::shape::Shape::place({rows, x.shape[3]});
    rows_view = Tensor::borrowed(x.data, x.len, 2, s, tensor::strides::Strides::contiguous(s));
  } else {
    fatal_format("%" PRIu64 "-dimensional inputs are not supported", x.rank);
  }
  const uint64_t width = mul_or_stop(groups, out_per_group);
  Tensor out = arenas.heap.alloc_tensor({rows, width});
  const uint64_t in_cols = rows_view.shape[3];
  const uint64_t used_in = mul_or_stop(groups, in_per_group);
  // Zero rows must take the other branch, because `rows - 1` below would wrap. Too many groups go
  // there as well, where the slot index is tested.
  if (groups <= kGroupSlots && rows > 0 && used_in <= in_cols && rows_view.is_contiguous() &&
      mul_or_stop(rows, in_cols) <= rows_view.len) {
    // Row-major input and output: group g's columns are the same views slice_view makes
    // (start at its first column, rows apart by the full width, ending at its last element of
    // the last row), formed here without re-checking ranges that the one test above covers.
    for (uint64_t g = 0; g < groups; ++g) {
      if (!layers[g]) fatal("Layer should exist");
      const auto& layer = *layers[g];
      const auto in_shape = tensor::shape::Shape::place({rows, in_per_group});
      const auto out_shape = tensor::shape::Shape::place({rows, out_per_group});
      // With 5 rows of 6 columns in 2 groups, group 1 starts at value 3 and spans 4 * 6 + 3 = 27
      // values, ending exactly at the matrix's 30th.
      Tensor input = Tensor::borrowed(
          rows_view.data + g * in_per_group, (rows - 1) * in_cols + in_per_group, 2, in_shape,
          tensor::strides::Strides::contiguous(tensor::shape::Shape::place({rows, in_cols})));
      Tensor output = Tensor::borrowed(
          out.data + g * out_per_group, (rows - 1) * width + out_per_group, 2, out_shape,
          tensor::strides::Strides::contiguous(tensor::shape::Shape::place({rows, width})));
      layers::linear::linear_into(layer.weight, layer.bias, std::move(input), output);
    }
  } else {
    for (uint64_t g = 0; g < groups; ++g) {
      if (g >= kGroupSlots) fatal_index(g, kGroupSlots);
      if (!layers[g]) fatal("Layer should exist");
      const auto& layer = *layers[g];
      const auto in0 = static_cast<int64_t>(g * in_per_group);
      const auto out0 = static_cast<int64_t>(g * out_per_group);
      Tensor input = tensor::ops::view::slice_view(
          rows_view, {Range{0, kEnd}, Range{in0, in0 + static_cast<int64_t>(in_per_group)}});
      Tensor output = tensor::ops::view::slice_view(
          out, {Range{0, kEnd}, Range{out0, out0 + static_cast<int64_t>(out_per_group)}});
      layers::linear::linear_into(layer.weight, layer.bias, std::move(input), output);
    }
  }
  // Only the shape changes: the B * T rows already lie in [B, T, width] order.
  if (x.rank == 3) {
    out.rank = 3;
    out.shape = tensor::shape::Shape::place({x.shape[1], x.shape[2], width});
    out.strides = tensor::strides::Strides::contiguous(out.shape);
  }
  // The group inputs are views of x's memory, so it is given back only after the last of them has
  // been read.
  x.release();
  return out;
}

}  // namespace zirvo::custom_layers::dfn::grouped_linear
