/*
 * Turns the embedding and the first DF feature map into filter coefficients along two routes that
 * meet in a sum: a recurrent route whose output passes the activation, and a 1x1 convolution that
 * bypasses the GRU. `check` and the constructor take their layer settings from the same helpers,
 * so the settings checked are the settings built. `check` has to come first, because a width that
 * overflows reaches the constructor as a plain 0.
 */
#include "zirvo/src/custom_layers/dfn/df_decoder.h"

#include <cstdio>
#include <string>
#include <utility>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/activation_ops.h"
#include "zirvo/src/tensor/ops/activations.h"
#include "zirvo/src/tensor/ops/math.h"
#include "zirvo/src/tensor/ops/permute.h"
#include "zirvo/src/tensor/ops/reshape.h"

namespace zirvo::custom_layers::dfn::df_decoder {

using common::conv2d_norm_act::Conv2dNormAct;
using common::conv2d_norm_act::Conv2dNormActConfig;
using grouped_linear::GroupedLinear;
using grouped_linear::GroupedLinearConfig;
using layers::shape_problem;
using layers::ShapeProblem;
using squeezed_gru::SqueezedGru;
using squeezed_gru::SqueezedGruConfig;
using tensor::Tensor;

namespace {

// 5 taps give a width of 10, one real and one imaginary value per tap. An overflow gives 0, which
// carries on into the output width and fails `check`.
uint64_t coef_width_of(const DfDecoderConfig& c) {
  return checked_mul(c.taps, uint64_t{2}).value_or(0);
}

Conv2dNormActConfig proj_config(const DfDecoderConfig& c) {
  return Conv2dNormActConfig{
      {1, 1}, c.conv_channels, coef_width_of(c), 0, 1, 1, Activation::ReLU, true, true, c.separable,
      true};
}

// Input and hidden size are both H, because the embedding arrives H wide from the encoder's GRU.
SqueezedGruConfig gru_config(const DfDecoderConfig& c) {
  return SqueezedGruConfig{std::nullopt, c.gru_layers,      c.linear_groups,  1,
                           true,         c.gru_hidden_size, c.gru_hidden_size};
}

GroupedLinearConfig output_config(const DfDecoderConfig& c) {
  const uint64_t width = checked_mul(coef_width_of(c), c.df_bins).value_or(0);
  return GroupedLinearConfig{c.gru_hidden_size, width, c.linear_groups};
}

// "Unexpected input shape [a, b]" without allocating: the stop happens on the audio thread.
[[noreturn]] void unexpected_shape(const Tensor& t) noexcept {
  // Holds the longest case: four extents of 20 digits and three separators take 86 characters plus
  // the terminator, so `at` stays inside the buffer.
  char extents[96] = "";
  int at = 0;
  for (uint64_t i = 0; i < t.rank && i < 4; ++i) {
    // Extents sit at the end of the four shape slots, so a rank 1 tensor has its only extent in
    // shape[3]; rank 0 prints as [].
    at +=
        std::snprintf(extents + at, sizeof extents - static_cast<size_t>(at), "%s%llu",
                      i == 0 ? "" : ", ", static_cast<unsigned long long>(t.shape[4 - t.rank + i]));
  }
  fatal_format("Unexpected input shape [%s]", extents);
}

}  // namespace

DfDecoder::DfDecoder(const DfDecoderConfig& c, const DfDecoderParams& p) noexcept
    : proj(proj_config(c), p.proj), gru(gru_config(c), p.gru), output(output_config(c), p.output),
      df_bins(c.df_bins), coef_width(coef_width_of(c)),
      activation(c.output_activation.value_or(Activation::Tanh)) {}

ShapeProblem DfDecoder::check(const DfDecoderConfig& c, const DfDecoderParams& p,
                              const encoder::DfnEncoderSizes& sizes) {
  const char* what = "DF decoder";
  const Activation act = c.output_activation.value_or(Activation::Tanh);
  if (act != Activation::Tanh && act != Activation::Linear) {
    return "Unsupported activation " + std::string(tensor::ops::activations::activation_name(act)) +
           " in DfDecoder";
  }
  if (c.taps == 0 || c.df_bins == 0) return shape_problem(what, "no taps or no bins");
  const Conv2dNormActConfig proj_c = proj_config(c);
  if (auto q = Conv2dNormAct::check(proj_c, p.proj)) return "DF decoder proj: " + *q;
  // Built only after its own check passed, since a layer's constructor stops instead of returning
  // a problem. `forward` adds this map to the GRU route bin by bin, hence exactly one frame of
  // df_bins bins.
  const auto proj_out = Conv2dNormAct(proj_c, p.proj).output_size(sizes.frames, sizes.df_bins0);
  if (!proj_out || *proj_out != std::array<uint64_t, 2>{1, c.df_bins}) {
    return shape_problem(what, "proj over " + std::to_string(sizes.df_bins0) +
                                   " bins of c0 gives no "
                                   "single frame of " +
                                   std::to_string(c.df_bins) + " bins");
  }
  if (auto q = SqueezedGru::check(gru_config(c), p.gru)) return "DF decoder gru: " + *q;
  const GroupedLinearConfig out_c = output_config(c);
  // Taps and bins are known to be nonzero here, so a 0 can only mean that 2T or 2T * df_bins
  // overflowed.
  if (out_c.out_features == 0) return shape_problem(what, "the coefficient count overflows");
  if (auto q = GroupedLinear::check(out_c, p.output)) return "DF decoder output: " + *q;
  const uint64_t width = GroupedLinear(out_c, p.output).output_width();
  // `forward` reshapes the output to df_bins rows of 2T values, so the width must match exactly:
  // 960 coefficients split into 8 groups of 120, but not evenly into 7.
  if (width != out_c.out_features) {
    return shape_problem(what, "the output gives " + std::to_string(width) +
                                   " coefficients where " + std::to_string(out_c.out_features) +
                                   " are read (" + std::to_string(out_c.out_features) +
                                   " do not split into " + std::to_string(c.linear_groups) +
                                   " groups)");
  }
  return std::nullopt;
}

Tensor DfDecoder::forward(arena::ArenaSet& arenas, Tensor emb, Tensor c0) noexcept {
  if (emb.rank < 2) unexpected_shape(emb);
  Tensor c = gru.forward(arenas, std::move(emb));  // [1, T', H]

  Tensor projected = proj.forward(arenas, std::move(c0));                     // [1, 2T, 1, df_bins]
  // Puts the coefficient channel last, so that q lines up with the reshaped output: value k of bin
  // f at f * 2T + k in both.
  Tensor q = tensor::ops::permute::permute(projected, arenas, {0, 2, 3, 1});  // [1, 1, df_bins, 2T]
  projected.release();

  Tensor o = output.forward(arenas, std::move(c));  // [1, 1, 2T df_bins]
  // Applied before the sum, so Tanh limits only the GRU route to -1..1; the coefficients
  // themselves can go beyond that once q is added.
  switch (activation) {
    case Activation::Tanh: tensor::ops::activations::tanh(o); break;
    case Activation::Linear: break;
    default:
      fatal_format("Unsupported activation %.*s in DfDecoder",
                   static_cast<int>(tensor::ops::activations::activation_name(activation).size()),
                   tensor::ops::activations::activation_name(activation).data());
  }
  const auto bins = static_cast<int64_t>(df_bins);
  const auto width = static_cast<int64_t>(coef_width);
  tensor::ops::reshape::reshape(o, {1, 1, bins, width});
  tensor::ops::math::add_assign(o, q);
  q.release();

  // [1, df_bins, T, 2] (real part of tap t at 2t) into [1, 2, df_bins, T].
  tensor::ops::reshape::reshape(o, {1, bins, width / 2, 2});
  // With T = 5, tap 2 of bin 3 is read at 3 * 10 + 4 = 34 (real) and 35 (imaginary), and lands at
  // [0, 0, 3, 2] and [0, 1, 3, 2].
  Tensor coefs = tensor::ops::permute::permute(o, arenas, {0, 3, 1, 2});
  o.release();
  return coefs;
}

}  // namespace zirvo::custom_layers::dfn::df_decoder
