/*
 * Condenses a window of band features and low-bin spectrum into one recurrent embedding, keeping
 * the intermediate maps the decoders need. Two convolution chains run separately, are flattened to
 * one row per frame and joined before the GRU, the only step that remembers earlier hops. `check`
 * walks the same chains on extents alone, feeding each layer's output size to the next, with the
 * settings helpers the constructor uses. Passes must therefore follow the order of the audio, and
 * `check` must precede construction for a record from a file.
 */
#include "zirvo/src/custom_layers/dfn/dfn_encoder.h"

#include <string>
#include <utility>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/tensor/ops/activation_ops.h"
#include "zirvo/src/tensor/ops/concat.h"
#include "zirvo/src/tensor/ops/flatten.h"
#include "zirvo/src/tensor/ops/permute.h"

namespace zirvo::custom_layers::dfn::encoder {

using common::conv2d_norm_act::Activation;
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

// Every encoder convolution: batch norm, ReLU, centred frequency padding, dilation 1.
Conv2dNormActConfig block(std::array<uint64_t, 2> kernel, uint64_t in, uint64_t out,
                          uint64_t freq_stride, bool time_padding, uint64_t lookahead,
                          bool separable) {
  return Conv2dNormActConfig{kernel,           in,   out,          lookahead, freq_stride, 1,
                             Activation::ReLU, true, time_padding, separable, true};
}

// The input convolutions take the lookahead, which has no effect without time padding.
Conv2dNormActConfig input_block(const DfnEncoderConfig& c, uint64_t in) {
  return block(c.input_kernel, in, c.conv_channels, 1, false, c.input_lookahead, c.separable);
}

Conv2dNormActConfig inner_block(const DfnEncoderConfig& c, uint64_t freq_stride) {
  return block(c.conv_kernel, c.conv_channels, c.conv_channels, freq_stride, true, 0, c.separable);
}

// M and D are valid here: the constructor runs after check (or on invariants of the caller).
uint64_t width_or_zero(std::optional<uint64_t> w) { return w.value_or(0); }

// The output is M wide, the nominal width of a flattened e3 row, so both paths enter the GRU with
// equal shares.
GroupedLinearConfig embedding_config(const DfnEncoderConfig& c) {
  return GroupedLinearConfig{width_or_zero(df_embedding_input_width(c)),
                             width_or_zero(erb_embedding_width(c)), c.linear_groups};
}

SqueezedGruConfig gru_config(const DfnEncoderConfig& c) {
  const uint64_t m = width_or_zero(erb_embedding_width(c));
  // `m * 2` is not guarded here; `check` rules out its overflow before calling this helper.
  return SqueezedGruConfig{std::nullopt, c.gru_layers, c.linear_groups,  1,
                           true,         m * 2,        c.gru_hidden_size};
}

// Output extents of `config` over frames x bins, after the block's own check.
ShapeProblem run_block(const char* name, const Conv2dNormActConfig& config,
                       const qormodel::layers::Conv2dNormActParams& params, uint64_t frames,
                       uint64_t bins, std::array<uint64_t, 2>& out) {
  // The layer's own check has to pass before the layer is built, as construction stops on a bad
  // record. `out` is written only on success.
  if (auto p = Conv2dNormAct::check(config, params)) return std::string(name) + ": " + *p;
  const Conv2dNormAct layer(config, params);
  const auto size = layer.output_size(frames, bins);
  if (!size || (*size)[0] == 0 || (*size)[1] == 0) {
    return shape_problem(name, "the kernel does not fit an input of " + std::to_string(frames) +
                                   " frames and " + std::to_string(bins) + " bins");
  }
  out = *size;
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> erb_embedding_width(const DfnEncoderConfig& c) noexcept {
  const auto p = checked_mul(c.erb_bands, c.conv_channels);
  if (!p) return std::nullopt;
  // Matches the two stride-2 convolutions of the ERB path: 32 bands and 64 channels give 2048 / 4
  // = 512, which is 8 remaining bins of 64 channels. Dividing last loses less: 30 bands and 3
  // channels give 90 / 4 = 22, not 7 * 3 = 21.
  return *p / 4;
}

std::optional<uint64_t> df_embedding_input_width(const DfnEncoderConfig& c) noexcept {
  const auto p = checked_mul(c.df_bins, c.conv_channels);
  if (!p) return std::nullopt;
  // Half, because the DF path has a single stride-2 convolution: 96 bins and 64 channels give 6144
  // / 2 = 3072, or 48 bins of 64 channels.
  return *p / 2;
}

// The strides here and the divisors 4 and 2 of the embedding widths belong together; changing one
// without the other leaves rows that no longer fit the layers reading them.
DfnEncoder::DfnEncoder(const DfnEncoderConfig& c, const DfnEncoderParams& p) noexcept
    : erb_conv0(input_block(c, 1), p.erb_conv0), erb_conv1(inner_block(c, 2), p.erb_conv1),
      erb_conv2(inner_block(c, 2), p.erb_conv2), erb_conv3(inner_block(c, 1), p.erb_conv3),
      df_conv0(input_block(c, 2), p.df_conv0), df_conv1(inner_block(c, 2), p.df_conv1),
      df_embedding(embedding_config(c), p.df_embedding), gru(gru_config(c), p.gru) {}

ShapeProblem DfnEncoder::check(const DfnEncoderConfig& c, const DfnEncoderParams& p,
                               uint64_t frames, DfnEncoderSizes* sizes) {
  const char* what = "DfnEncoder";
  const auto m = erb_embedding_width(c);
  const auto d = df_embedding_input_width(c);
  // 2M is tested as well, since the GRU settings double M without a guard.
  if (!m || !d || !checked_mul(*m, uint64_t{2})) {
    return shape_problem(what, "the embedding widths overflow");
  }
  std::array<uint64_t, 2> e0{}, e1{}, e2{}, e3{}, c0{}, c1{};
  if (auto q = run_block("erb_conv0", input_block(c, 1), p.erb_conv0, frames, c.erb_bands, e0)) {
    return q;
  }
  if (auto q = run_block("erb_conv1", inner_block(c, 2), p.erb_conv1, e0[0], e0[1], e1)) return q;
  if (auto q = run_block("erb_conv2", inner_block(c, 2), p.erb_conv2, e1[0], e1[1], e2)) return q;
  if (auto q = run_block("erb_conv3", inner_block(c, 1), p.erb_conv3, e2[0], e2[1], e3)) return q;
  if (auto q = run_block("df_conv0", input_block(c, 2), p.df_conv0, frames, c.df_bins, c0)) {
    return q;
  }
  if (auto q = run_block("df_conv1", inner_block(c, 2), p.df_conv1, c0[0], c0[1], c1)) return q;
  // The paths are joined row by row, one row per frame, so their frame counts must agree.
  if (e3[0] != c1[0]) {
    return shape_problem(what, "the ERB path gives " + std::to_string(e3[0]) +
                                   " frames, the DF path " + std::to_string(c1[0]));
  }

  const GroupedLinearConfig embedding = embedding_config(c);
  if (auto q = GroupedLinear::check(embedding, p.df_embedding)) return "df_embedding: " + *q;
  // The embedding reads groups x (D / groups) values of each flattened df_conv1 row.
  const auto df_row = checked_mul(c1[1], c.conv_channels);
  const uint64_t df_read = (*d / c.linear_groups) * c.linear_groups;
  // Only a narrower row is refused; surplus values are allowed. With 97 bins and 64 channels D is
  // 3104, so a df_conv1 output of 49 bins, 3136 values, passes.
  if (!df_row || *df_row < df_read) {
    return shape_problem(what, "df_conv1 rows of " + std::to_string(c1[1]) + " x " +
                                   std::to_string(c.conv_channels) +
                                   " values are narrower than the " + std::to_string(df_read) +
                                   " the DF embedding reads");
  }

  const SqueezedGruConfig recurrent = gru_config(c);
  if (auto q = SqueezedGru::check(recurrent, p.gru)) return "gru: " + *q;
  // The GRU's projection reads groups x (2M / groups) values of each combined row.
  const auto erb_row = checked_mul(e3[1], c.conv_channels);
  // The embedding's output is counted as M rounded down to whole groups, which can leave the
  // joined row short. With M = 100 and 8 groups it gives 96; an e3 row of 100 makes 196, under the
  // 200 the GRU reads, and is refused, while an e3 row of 104 just fits.
  const uint64_t embedded = (*m / c.linear_groups) * c.linear_groups;
  const auto combined = erb_row ? checked_add(*erb_row, embedded) : std::nullopt;
  const uint64_t gru_read = (recurrent.input_size / c.linear_groups) * c.linear_groups;
  if (!combined || *combined < gru_read) {
    return shape_problem(
        what, "combined rows of " + (combined ? std::to_string(*combined) : "too many") +
                  " values are narrower than the " + std::to_string(gru_read) + " the GRU reads");
  }
  // Written last, so the caller's `sizes` stays untouched when a problem is returned.
  if (sizes != nullptr) {
    *sizes = DfnEncoderSizes{e3[0], {e0[1], e1[1], e2[1], e3[1]}, c0[1], c1[1]};
  }
  return std::nullopt;
}

DfnEncoderOutput DfnEncoder::forward(arena::ArenaSet& arenas, Tensor x_erb, Tensor x_df) noexcept {
  // Views keep every skip tensor alive for the decoders.
  Tensor e0 = erb_conv0.forward(arenas, x_erb.view());
  Tensor e1 = erb_conv1.forward(arenas, e0.view());
  Tensor e2 = erb_conv2.forward(arenas, e1.view());
  Tensor e3 = erb_conv3.forward(arenas, e2.view());
  Tensor c0 = df_conv0.forward(arenas, x_df.view());
  Tensor c1 = df_conv1.forward(arenas, c0.view());

  // Frequency-major rows, channel fastest: index f * C + c.
  Tensor c1_rows = tensor::ops::permute::permute(c1, arenas, {0, 2, 3, 1});
  tensor::ops::flatten::flatten(c1_rows);
  // c1 is not part of the result, unlike the other convolution outputs, so it ends here.
  c1.release();
  Tensor d = df_embedding.forward(arenas, std::move(c1_rows));
  // Applied in place before the join, so the GRU sees no negative values from the DF path, and e3
  // is left alone.
  tensor::ops::activations::relu(d);

  // Flattens a permuted tensor rather than e3 itself, which the ERB decoder still needs in its [B,
  // C, T', F] layout.
  Tensor e3_rows = tensor::ops::permute::permute(e3, arenas, {0, 2, 3, 1});
  tensor::ops::flatten::flatten(e3_rows);
  // Joins along the last axis with the ERB values first; the GRU's stored weights depend on that
  // order.
  Tensor combined = tensor::ops::concat::concat(arenas, e3_rows, d, -1);
  // Takes over `combined` and advances the kept state, so running the same hop twice would change
  // later results.
  Tensor emb = gru.forward(arenas, std::move(combined));

  // The join left both of its inputs alive, so they are released here, the newer e3_rows before d.
  // The two network inputs follow, as the convolutions were only given views of them.
  e3_rows.release();
  d.release();
  x_df.release();
  x_erb.release();
  return DfnEncoderOutput{std::move(e0), std::move(e1),  std::move(e2),
                          std::move(e3), std::move(emb), std::move(c0)};
}

}  // namespace zirvo::custom_layers::dfn::encoder
