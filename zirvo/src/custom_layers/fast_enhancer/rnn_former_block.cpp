/*
 * Advances a recurrent layer by one frame for every frequency row, then mixes the rows with a
 * two-layer network, adding a residual after each half. The forward pass hands the kept state to
 * the GRU and stores the one that comes back, so a block serves a single stream whose frames come
 * in order. The linear helpers defined here are also used by the stage that owns the blocks.
 * Construction does not validate shapes; that is the work of the check.
 */
#include "zirvo/src/custom_layers/fast_enhancer/rnn_former_block.h"

#include <string>
#include <utility>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/tensor/ops/activation_ops.h"
#include "zirvo/src/tensor/ops/copy.h"
#include "zirvo/src/tensor/ops/math.h"
#include "zirvo/src/tensor/ops/permute.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::custom_layers::fast_enhancer::rnn_former_block {

using layers::shape_problem;
using layers::ShapeProblem;
using layers::linear::Linear;
using tensor::Tensor;

namespace {

// Both leading widths are D, so the GRU's output has as many elements as its input and can be
// added to it after the projection.
layers::gru::GruConfig gru_config(const RnnFormerBlockConfig& c) {
  return layers::gru::GruConfig{c.channels, c.channels, 1, 0, 1};
}

// A contiguous stack copy of `source` with the given extents (same element count).
Tensor stack_copy(arena::ArenaSet& arenas, const Tensor& source,
                  std::initializer_list<uint64_t> extents) {
  Tensor copy = arenas.stack.alloc(extents);
  tensor::ops::copy::copy_strided(copy, source);
  return copy;
}

}  // namespace

// A bias that is not stored becomes a null pointer. A stored one is pointed to inside the record,
// not copied.
Linear linear_of(const LinearParams& p, uint64_t in, uint64_t out) noexcept {
  return Linear{p.weight, in, out, p.bias ? &*p.bias : nullptr};
}

// A missing bias is no problem here, unlike in the GRU, whose two biases are required by the
// block's check.
ShapeProblem check_linear(const char* what, const LinearParams& p, uint64_t in, uint64_t out) {
  if (auto q = layers::check_matrix(what, p.weight, in, out)) return q;
  if (p.bias) return layers::check_per_channel(what, *p.bias, out);
  return std::nullopt;
}

RnnFormerBlock::RnnFormerBlock(const RnnFormerBlockConfig& c,
                               const RnnFormerBlockParams& p) noexcept
    : gru(gru_config(c), p.gru), gru_proj(linear_of(p.gru_proj, c.channels, c.channels)),
      freq_fc1(linear_of(p.freq_fc1, c.freq_bins, c.freq_hidden)),
      freq_fc2(linear_of(p.freq_fc2, c.freq_hidden, c.freq_bins)),
      out_proj(linear_of(p.out_proj, c.channels, c.channels)) {}

ShapeProblem RnnFormerBlock::check(const RnnFormerBlockConfig& c, const RnnFormerBlockParams& p) {
  if (c.channels == 0 || c.freq_bins == 0 || c.freq_hidden == 0) {
    return shape_problem("RnnFormer block", "widths " + std::to_string(c.channels) + ", " +
                                                std::to_string(c.freq_bins) + " and " +
                                                std::to_string(c.freq_hidden) +
                                                " must all be at least 1");
  }
  // The layer and its biases are tested before the trial Gru is built, because its constructor
  // stops the program when one is missing instead of returning a problem.
  const auto& layer = p.gru.layers[0];
  if (!layer) return shape_problem("GRU layer 0", "no weights stored");
  if (!layer->bias_ih || !layer->bias_hh) return shape_problem("GRU layer 0", "no biases stored");
  const layers::gru::Gru g(gru_config(c), p.gru);
  if (auto q = g.check_shapes()) return q;
  if (auto q = check_linear("gru_proj", p.gru_proj, c.channels, c.channels)) return q;
  if (auto q = check_linear("freq_fc1", p.freq_fc1, c.freq_bins, c.freq_hidden)) return q;
  if (auto q = check_linear("freq_fc2", p.freq_fc2, c.freq_hidden, c.freq_bins)) return q;
  return check_linear("out_proj", p.out_proj, c.channels, c.channels);
}

Tensor RnnFormerBlock::forward(arena::ArenaSet& arenas, Tensor e) noexcept {
  // The rank is tested before shape[2] and shape[3] are read as H and D.
  if (e.rank != 4) fatal("Unexpected shape");
  const uint64_t h = e.shape[2], d = e.shape[3];
  // The first residual is copied out while `e` is still held, since `e` is released before the GRU
  // runs.
  Tensor r1 = stack_copy(arenas, e, {1, 1, h, d});
  // Time 1, batch H, features D: every frequency row steps its own sequence.
  Tensor rows = stack_copy(arenas, e, {1, h, d});
  e.release();
  // The exchange leaves `state` empty while the GRU owns the old one. On the first frame, nullopt
  // is passed.
  auto out = gru.forward(arenas, std::move(rows), std::exchange(state, std::nullopt));
  state = std::move(out.state);
  Tensor g = stack_copy(arenas, out.output, {1, 1, h, d});
  out.output.release();
  Tensor y = gru_proj.forward(arenas, std::move(g));
  tensor::ops::math::add_assign(y, r1);
  r1.release();

  // The second residual is y, which already includes e, so the input reaches the result through
  // both additions.
  Tensor r2 = stack_copy(arenas, y, {1, 1, h, d});
  // The linear layers act on the last axis, so H must be last for the rows to mix. With H = 8, D =
  // 4 and H2 = 16 the shapes run [1, 1, 4, 8], [1, 1, 4, 16], [1, 1, 4, 8] and, permuted back, [1,
  // 1, 8, 4].
  Tensor across = tensor::ops::permute::permute(y, arenas, {0, 1, 3, 2});  // [1, 1, D, H]
  y.release();
  Tensor hidden = freq_fc1.forward(arenas, std::move(across));
  tensor::ops::activations::relu(hidden);
  Tensor mixed = freq_fc2.forward(arenas, std::move(hidden));
  Tensor back = tensor::ops::permute::permute(mixed, arenas, {0, 1, 3, 2});  // [1, 1, H, D]
  mixed.release();
  Tensor result = out_proj.forward(arenas, std::move(back));
  tensor::ops::math::add_assign(result, r2);
  r2.release();
  return result;
}

void RnnFormerBlock::zero_state() noexcept {
  if (!state) return;
  const uint64_t n = state->element_count();
  // The loop writes through the raw data pointer, so the element count is checked against the
  // buffer length first.
  tensor::ops::detail::check_range_end(n, state->len);
  for (uint64_t i = 0; i < n; ++i) state->data[i] = 0.0f;
}

}  // namespace zirvo::custom_layers::fast_enhancer::rnn_former_block
