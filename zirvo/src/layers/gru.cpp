/*
 * Runs a stacked GRU over a sequence, one layer at a time and each layer over every time step. The
 * constructor stores pointers into the parameters it is given, so those must outlive the object.
 * The forward pass puts time first, lets step update a view of the layer's state in place, copies
 * that state into the output row, and finally restores batch-first order if it was asked for.
 * Above the first layer the output buffer serves as both input and destination.
 */
#include "zirvo/src/layers/gru.h"

#include <span>
#include <utility>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/matmul/matmul.h"
#include "zirvo/src/tensor/ops/copy.h"
#include "zirvo/src/tensor/ops/transpose.h"
#include "zirvo/src/tensor/ops/view.h"

namespace zirvo::layers::gru {

using tensor::Tensor;
using tensor::ops::view::kEnd;
using tensor::ops::view::Range;
using tensor::ops::view::slice_view;

namespace {

// Reads t.len floats straight from t.data and ignores the strides, so the tensor must be
// contiguous.
std::span<const float> values(const Tensor& t) { return {t.data, t.len}; }

// Block i of a rank-2 or rank-3 tensor along its first dimension, that dimension dropped when
// the tensor has rank 3 ([B, X] from [N, B, X]); rank 2 keeps it ([1, X] from [N, X]).
Tensor block(const Tensor& t, uint64_t i) {
  const int64_t a = static_cast<int64_t>(i), b = static_cast<int64_t>(i + 1);
  if (t.rank == 2) return slice_view(t, {Range{a, b}, Range{0, kEnd}});
  Tensor v = slice_view(t, {Range{a, b}, Range{0, kEnd}, Range{0, kEnd}});
  // Extents are right-aligned in shape: a rank-3 tensor starts at slot 1, a rank-2 one at slot 2.
  // For [5, 2, 8] and i = 3 the slice is [1, 2, 8]; lowering the rank leaves [2, 8] over the same
  // storage.
  v.rank = 2;
  v.shape[1] = 1;
  return v;
}

}  // namespace

void GruLayer::step(uint64_t hidden, arena::stack_arena::StackArena& stack, Tensor& h,
                    const Tensor& x, const GruLayerRef& layer,
                    tensor::ops::matmul::ProductPath path) noexcept {
  tensor::check_rank(x.rank);
  if (x.rank == 0) fatal_index(0, 0);
  const uint64_t b = x.dims()[0];
  Tensor gx = stack.alloc_2d(b, 3 * hidden);
  Tensor gh = stack.alloc_2d(b, 3 * hidden);
  tensor::ops::matmul::matmul(x, *layer.weight_ih, gx, path);
  // This product must read the previous state before gru_cell overwrites h.
  tensor::ops::matmul::matmul(h.view(), *layer.weight_hh, gh, path);
  if (layer.bias_ih != nullptr && layer.bias_hh != nullptr) {
    const GruBiases biases{values(*layer.bias_ih), values(*layer.bias_hh)};
    gru_cell(values(gx), values(gh), &biases, std::span<float>(h.data, h.len), hidden);
  } else {
    gru_cell(values(gx), values(gh), nullptr, std::span<float>(h.data, h.len), hidden);
  }
  // Released in the reverse of the allocation order, as a stack needs.
  gh.release();
  gx.release();
}

Gru::Gru(const GruConfig& config, const GruParams& params) noexcept
    : num_layers(config.num_layers), input_size(config.input_size), hidden_size(config.hidden_size),
      batch_first(config.batch_first) {
  if (config.num_layers == 0) fatal("GRU has no layer: its output would never be written");
  for (uint64_t i = 0; i < config.num_layers; ++i) {
    if (i >= kGruLayerSlots) fatal_index(i, kGruLayerSlots);
    const auto& slot = params.layers[i];
    if (!slot) fatal("GruParams missing layer parameters");
    if (config.bias == 1) {
      if (!slot->bias_ih) {
        fatal("GRU layer was configured with bias but no input-hidden bias was provided");
      }
      if (!slot->bias_hh) {
        fatal("GRU layer was configured with bias but no hidden-hidden bias was provided");
      }
    }
  }
  // Goes over every slot, used or not, and keeps whatever biases are there even when config.bias
  // is 0: that flag only makes them mandatory, while step decides by the pointers.
  for (uint64_t i = 0; i < kGruLayerSlots; ++i) {
    const auto& slot = params.layers[i];
    if (!slot) continue;
    layers[i] =
        GruLayerRef{&slot->weight_ih, &slot->weight_hh, slot->bias_ih ? &*slot->bias_ih : nullptr,
                    slot->bias_hh ? &*slot->bias_hh : nullptr};
  }
}

ShapeProblem Gru::check_shapes() const {
  const uint64_t h = hidden_size;
  if (h == 0) return shape_problem("GRU", "hidden size 0");
  if (num_layers > kGruLayerSlots) return shape_problem("GRU", "more than four layers");
  for (uint64_t l = 0; l < num_layers; ++l) {
    const GruLayerRef& layer = layers[l];
    const std::string at = "GRU layer " + std::to_string(l);
    if (layer.weight_ih == nullptr) return shape_problem(at.c_str(), "missing");
    // With input_size 40 and hidden_size 64, layer 0 needs a [40, 192] weight_ih and layer 1 a
    // [64, 192] one, because it reads the states of the layer below.
    const uint64_t in = l == 0 ? input_size : h;
    if (auto p = check_matrix((at + " weight_ih").c_str(), *layer.weight_ih, in, 3 * h)) return p;
    if (auto p = check_matrix((at + " weight_hh").c_str(), *layer.weight_hh, h, 3 * h)) return p;
    if (layer.bias_ih != nullptr) {
      if (auto p = check_run((at + " bias_ih").c_str(), *layer.bias_ih, 3 * h)) return p;
    }
    if (layer.bias_hh != nullptr) {
      if (auto p = check_run((at + " bias_hh").c_str(), *layer.bias_hh, 3 * h)) return p;
    }
  }
  return std::nullopt;
}

GruOutput Gru::forward(arena::ArenaSet& arenas, Tensor input, std::optional<Tensor> state,
                       tensor::ops::matmul::ProductPath path) const noexcept {
  if (input.rank != 2 && input.rank != 3) fatal("Input must have 2 or 3 dimensions");
  if (num_layers == 0) fatal("GRU has no layer: its output would never be written");
  const uint64_t hdim = hidden_size, l_count = num_layers;
  Tensor current;
  uint64_t t_count = 0, b_count = 1;
  if (input.rank == 3 && batch_first == 1 && (input.shape[1] == 1 || input.shape[2] == 1) &&
      input.is_contiguous()) {
    // Exchanging a dimension of extent 1 keeps every element where it is: the same storage
    // is the transposed tensor once its extents trade places.
    current = std::move(input);
    std::swap(current.shape[1], current.shape[2]);
    // The old strides belong to the old extents: [1, 5, 8] has become [5, 1, 8], so they are
    // rebuilt. This is right only for contiguous storage, hence the test above.
    current.strides = tensor::strides::Strides::contiguous(current.shape);
  } else if (input.rank == 3 && batch_first == 1) {
    current = tensor::ops::transpose::transpose(input, arenas, 0, 1);
    input.release();
  } else {
    current = std::move(input);
  }
  // Taken after the reordering, so the first dimension is time in either layout.
  t_count = current.dims()[0];
  if (current.rank == 3) b_count = current.dims()[1];
  const bool batched = current.rank == 3;

  Tensor st = state ? std::move(*state)
                    : (batched ? arenas.bump.alloc_zeroed_tensor({l_count, b_count, hdim})
                               : arenas.bump.alloc_zeroed_tensor({l_count, hdim}));
  Tensor output = batched ? arenas.heap.alloc_tensor({t_count, b_count, hdim})
                          : arenas.heap.alloc_tensor({t_count, hdim});

  for (uint64_t l = 0; l < l_count; ++l) {
    if (l >= kGruLayerSlots) fatal_index(l, kGruLayerSlots);
    const GruLayerRef& layer = layers[l];
    if (layer.weight_ih == nullptr) fatal("Layer parameters should be present");
    // A view into st: what one step writes is what the next one reads, and after the last step st
    // already holds the final state to return.
    Tensor h = block(st, l);
    for (uint64_t t = 0; t < t_count; ++t) {
      const Tensor x = block(current, t);
      GruLayer::step(hdim, arenas.stack, h, x, layer, path);
      Tensor row = block(output, t);
      tensor::ops::copy::copy_strided(row, h);
    }
    if (l + 1 < l_count) {
      // The next layer reads this layer's rows where they were written: step t reads row t
      // whole (its input product) before that row takes the new layer's state, and rows
      // before t are never read again.
      current.release();
      current = output.view();
    }
  }

  // Same shortcut as on the input: with one step or one sequence the elements are already in
  // batch-first order, and only the extents change places.
  if (batched && batch_first == 1 && (t_count == 1 || b_count == 1)) {
    std::swap(output.shape[1], output.shape[2]);
    output.strides = tensor::strides::Strides::contiguous(output.shape);
  } else if (batched && batch_first == 1) {
    Tensor swapped = arenas.heap.alloc_tensor({b_count, t_count, hdim});
    tensor::ops::transpose::copy_transposed_inner(output, swapped, 0, 1);
    output.release();
    output = std::move(swapped);
  }
  // With a single layer the loop never lets go of the input, so it is released here.
  current.release();
  return GruOutput{std::move(output), std::move(st)};
}

}  // namespace zirvo::layers::gru
