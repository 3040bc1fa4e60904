/*
 * Builds, checks and runs the recurrent middle stage of the network. The forward pass narrows the
 * frequency axis, changes the channel count, sends one tensor through the blocks in turn, undoes
 * both changes and adds the input back. The constructor and the check take their shapes from the
 * same small config helpers, so a change made there reaches both. The constructor stops the
 * program on a block that is not stored, so the check comes first for data read from a file. What
 * survives between calls is the state inside the blocks, so frames must arrive in time order and
 * zero_state begins a new sequence.
 */
#include "zirvo/src/custom_layers/fast_enhancer/rnn_former.h"

#include <algorithm>
#include <string>
#include <utility>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/copy.h"
#include "zirvo/src/tensor/ops/math.h"
#include "zirvo/src/tensor/ops/permute.h"

namespace zirvo::custom_layers::fast_enhancer::rnn_former {

using layers::ShapeProblem;
using rnn_former_block::check_linear;
using rnn_former_block::linear_of;
using rnn_former_block::RnnFormerBlockConfig;
using tensor::Tensor;
using tensor::ops::permute::permute;

namespace {

Conv2dNormActConfig pointwise(uint64_t in, uint64_t out) {
  Conv2dNormActConfig c;
  c.kernel_size = {1, 1};
  c.in_channels = in;
  c.out_channels = out;
  c.freq_padding = true;
  c.time_padding = true;
  c.batch_norm = true;
  return c;  // no activation
}

// The initialiser is positional: D, H, H2. All three are uint64_t, so swapping two of them would
// still compile.
RnnFormerBlockConfig block_config(const FastEnhancerParams& p) {
  return RnnFormerBlockConfig{p.rnn_channels, p.rnn_freq_bins, p.freq_hidden};
}

// An absent problem passes through as absent, so callers can test the result directly in an `if`.
ShapeProblem within(const std::string& where, ShapeProblem problem) {
  if (problem) return where + ": " + *problem;
  return std::nullopt;
}

Tensor stack_copy(arena::ArenaSet& arenas, const Tensor& source) {
  Tensor copy = arenas.stack.alloc(source.dims());
  tensor::ops::copy::copy_strided(copy, source);
  return copy;
}

}  // namespace

Conv2dNormActConfig in_conv_config(const FastEnhancerParams& p) noexcept {
  return pointwise(p.conv_channels, p.rnn_channels);
}

Conv2dNormActConfig out_conv_config(const FastEnhancerParams& p) noexcept {
  return pointwise(p.rnn_channels, p.conv_channels);
}

RnnFormer::RnnFormer(const FastEnhancerParams& p, uint64_t reduced_bins) noexcept
    : freq_in(linear_of(p.rnn_former.freq_in, reduced_bins, p.rnn_freq_bins)),
      freq_out(linear_of(p.rnn_former.freq_out, p.rnn_freq_bins, reduced_bins)),
      rnn_in_conv(in_conv_config(p), p.rnn_former.rnn_in_conv),
      rnn_out_conv(out_conv_config(p), p.rnn_former.rnn_out_conv),
      block_count(p.rnn_former_blocks) {
  // Slots at or above block_count stay empty. A count of 3 fills slots 0 to 2; a count of 12 fills
  // every slot and never indexes past the array.
  for (uint64_t i = 0; i < kSlots; ++i) {
    if (i >= block_count) continue;
    const auto& stored = p.rnn_former.blocks[i];
    if (!stored) fatal("Item should exist");
    blocks[i].emplace(block_config(p), *stored);
  }
}

ShapeProblem RnnFormer::check(const FastEnhancerParams& p, uint64_t reduced_bins) {
  const auto& r = p.rnn_former;
  if (p.rnn_freq_bins == 0) {
    return layers::shape_problem("RnnFormer", "0 frequency rows");
  }
  if (auto q = check_linear("RnnFormer freq_in", r.freq_in, reduced_bins, p.rnn_freq_bins))
    return q;
  if (auto q = check_linear("RnnFormer freq_out", r.freq_out, p.rnn_freq_bins, reduced_bins)) {
    return q;
  }
  if (auto q =
          within("RnnFormer rnn_in_conv", Conv2dNormAct::check(in_conv_config(p), r.rnn_in_conv))) {
    return q;
  }
  if (auto q = within("RnnFormer rnn_out_conv",
                      Conv2dNormAct::check(out_conv_config(p), r.rnn_out_conv))) {
    return q;
  }
  // Clamped before the loop because the stored count is untrusted as an index into r.blocks. Each
  // slot is tested for presence before it is dereferenced.
  const uint64_t used = std::min<uint64_t>(p.rnn_former_blocks, kSlots);
  for (uint64_t i = 0; i < used; ++i) {
    const std::string where = "RnnFormer block " + std::to_string(i);
    if (!r.blocks[i]) return where + ": no weights stored";
    if (auto q = within(where, RnnFormerBlock::check(block_config(p), *r.blocks[i]))) return q;
  }
  return std::nullopt;
}

uint64_t RnnFormer::blocks_in_use() const noexcept {
  return std::min<uint64_t>(block_count, kSlots);
}

Tensor RnnFormer::forward(arena::ArenaSet& arenas, const Tensor& x) noexcept {
  // Two separate copies: `input` is dropped once it has been permuted, while `residual` must last
  // until the final addition.
  Tensor input = stack_copy(arenas, x);
  Tensor residual = stack_copy(arenas, x);
  // The linear layers work on the last axis, so C takes the place of a row axis and F' stays last.
  Tensor rows = permute(input, arenas, {0, 2, 1, 3});  // [1, 1, C, F']
  input.release();
  Tensor narrow = freq_in.forward(arenas, std::move(rows));  // [1, 1, C, H]
  Tensor maps = permute(narrow, arenas, {0, 2, 1, 3});       // [1, C, 1, H]
  narrow.release();
  Tensor wide = rnn_in_conv.forward(arenas, std::move(maps));  // [1, D, 1, H]
  // Puts D last, as the blocks expect, with one row per frequency. With D = 4 and H = 8, [1, 4, 1,
  // 8] becomes [1, 1, 8, 4].
  Tensor e = permute(wide, arenas, {2, 0, 3, 1});              // [1, 1, H, D]
  wide.release();
  for (uint64_t i = 0; i < blocks_in_use(); ++i) {
    if (!blocks[i]) fatal("Item should exist");
    // Each block consumes `e` and its result becomes the input of the next, so the stored order of
    // the blocks matters.
    e = blocks[i]->forward(arenas, std::move(e));
  }
  // The inverse of the permutation before the loop; the two must be changed together.
  Tensor channels = permute(e, arenas, {1, 3, 0, 2});  // [1, D, 1, H]
  e.release();
  Tensor back = rnn_out_conv.forward(arenas, std::move(channels));  // [1, C, 1, H]
  Tensor back_rows = permute(back, arenas, {0, 2, 1, 3});           // [1, 1, C, H]
  back.release();
  Tensor restored = freq_out.forward(arenas, std::move(back_rows));  // [1, 1, C, F']
  // This tensor is returned, so it goes to the heap arena. It again has the shape of x, which the
  // in-place addition below relies on.
  Tensor out = tensor::ops::permute::permute_to_heap(restored, arenas, {0, 2, 1, 3});
  restored.release();
  tensor::ops::math::add_assign(out, residual);
  residual.release();
  return out;
}

void RnnFormer::zero_state() noexcept {
  for (uint64_t i = 0; i < blocks_in_use(); ++i) {
    if (!blocks[i]) fatal("Item should exist");
    blocks[i]->zero_state();
  }
}

}  // namespace zirvo::custom_layers::fast_enhancer::rnn_former
