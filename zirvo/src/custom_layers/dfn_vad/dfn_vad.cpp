#include "zirvo/src/custom_layers/dfn_vad/dfn_vad.h"

#include <cmath>
#include <string>
#include <utility>

#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/custom_layers/dfn/deep_filter_net.h"
#include "zirvo/src/custom_layers/dfn/erb_features.h"
#include "zirvo/src/tensor/ops/copy.h"
#include "zirvo/src/tensor/ops/permute.h"
#include "zirvo/src/tensor/ops/unsqueeze.h"
#include "zirvo/src/tensor/ops/view.h"

namespace zirvo::custom_layers::dfn_vad {

using dfn::encoder::DfnEncoder;
using dfn::encoder::DfnEncoderConfig;
using dfn::encoder::DfnEncoderSizes;
using dfn::vad_decoder::VadDecoder;
using dfn::vad_decoder::VadDecoderConfig;
using layers::shape_problem;
using layers::ShapeProblem;
using tensor::Tensor;
using tensor::ops::view::kEnd;

namespace {

// W = df_taps - df_lookahead + input_lookahead, for a record whose window check passed.
uint64_t window_end_of(const DfnVadParams& p) {
  return p.df_taps - p.df_lookahead + p.input_lookahead;
}

// A contiguous stack copy of `source` (any strides), with the source's extents.
Tensor stack_copy(arena::ArenaSet& arenas, const Tensor& source) {
  Tensor copy = arenas.stack.alloc(source.dims());
  tensor::ops::copy::copy_strided(copy, source);
  return copy;
}

}  // namespace

DfnEncoderConfig encoder_config(const DfnVadParams& p) noexcept {
  return DfnEncoderConfig{
      p.erb_bands,     p.df_bins,         p.conv_channels,      p.input_kernel,    p.conv_kernel,
      p.linear_groups, p.gru_hidden_size, p.encoder_gru_layers, p.input_lookahead, p.separable};
}

VadDecoderConfig vad_decoder_config(const DfnVadParams& p) noexcept {
  // The first value of the head's settings has no use.
  return VadDecoderConfig{p.vad.kernel,   p.gru_hidden_size,  1,
                          p.vad.channels, p.vad.extra_layers, p.vad.lookahead};
}

// The same input as the enhancement network's.
float input_scale(uint64_t fft_size, uint64_t hop_size) noexcept {
  return dfn::deep_filter_net::input_scale(fft_size, hop_size);
}

DfnVad::DfnVad(const DfnVadParams& p) noexcept
    : encoder(encoder_config(p), p.encoder), vad_decoder(vad_decoder_config(p), p.vad_decoder),
      params(p), erb_feature_bands(tensor::ops::matmul::plan_bands(p.erb_feature_matrix)),
      erb_log(true), df_bins(p.df_bins), window_start(window_end_of(p) - p.input_kernel[0]),
      window_end(window_end_of(p)), input_scale(dfn_vad::input_scale(p.fft_size, p.hop_size)) {}

ShapeProblem DfnVad::check(const DfnVadParams& p, uint64_t bins, uint64_t frames) {
  const char* what = "DfnVad";
  if (frames != p.df_taps) {
    return shape_problem(what, "a history of " + std::to_string(frames) + " frames for " +
                                   std::to_string(p.df_taps) + " taps");
  }
  // The window must lie within the history; unsigned arithmetic would wrap otherwise.
  if (p.df_lookahead > p.df_taps || p.input_lookahead > p.df_lookahead) {
    return shape_problem(what, "lookaheads " + std::to_string(p.df_lookahead) + " and " +
                                   std::to_string(p.input_lookahead) + " put the window outside " +
                                   std::to_string(p.df_taps) + " frames");
  }
  const uint64_t end = window_end_of(p);
  const uint64_t kt0 = p.input_kernel[0];
  if (kt0 == 0 || kt0 > end) {
    return shape_problem(what, "an input kernel of " + std::to_string(kt0) +
                                   " frames for a window "
                                   "ending at frame " +
                                   std::to_string(end));
  }
  const float scale = dfn_vad::input_scale(p.fft_size, p.hop_size);
  if (!std::isfinite(scale) || !(scale > 0.0f)) {
    return shape_problem(what, "FFT size " + std::to_string(p.fft_size) + " and hop size " +
                                   std::to_string(p.hop_size) + " give no usable input scale");
  }
  if (p.df_bins == 0 || p.df_bins > bins) {
    return shape_problem(what, std::to_string(p.df_bins) + " DF bins of a " + std::to_string(bins) +
                                   "-bin spectrum");
  }
  if (auto q = dfn::erb_features::check_erb_feature_matrix(p.erb_feature_matrix, bins)) return q;
  if (p.erb_feature_matrix.shape[3] != p.erb_bands) {
    return shape_problem(what, "the ERB feature matrix has " +
                                   std::to_string(p.erb_feature_matrix.shape[3]) +
                                   " bands, the encoder " + std::to_string(p.erb_bands));
  }
  DfnEncoderSizes sizes;
  if (auto q = DfnEncoder::check(encoder_config(p), p.encoder, kt0, &sizes)) return q;
  return VadDecoder::check(vad_decoder_config(p), p.vad_decoder, sizes.frames);
}

float DfnVad::forward(arena::ArenaSet& arenas, const Tensor& history) noexcept {
  if (history.rank != 4) fatal_index(3, history.rank);
  // The scaled copy is the only read of the history.
  Tensor x = stack_copy(arenas, history);
  const uint64_t n = x.element_count();
  for (uint64_t i = 0; i < n; ++i) x.data[i] *= input_scale;

  const Tensor window = tensor::ops::view::slice_view(
      x, {{0, kEnd},
          {0, kEnd},
          {0, kEnd},
          {static_cast<int64_t>(window_start), static_cast<int64_t>(window_end)}});
  Tensor spec = stack_copy(arenas, window);  // [1, 2, F, kt0]
  Tensor feat_erb = dfn::erb_features::erb_features(params.erb_feature_matrix, erb_log, arenas,
                                                    spec.view(), &erb_feature_bands);
  Tensor spec_t = tensor::ops::permute::permute(spec, arenas, {0, 1, 3, 2});  // [1, 2, kt0, F]
  const Tensor low = tensor::ops::view::slice_view(
      spec_t, {{0, kEnd}, {0, kEnd}, {0, kEnd}, {0, static_cast<int64_t>(df_bins)}});
  Tensor feat_spec = stack_copy(arenas, low);  // [1, 2, kt0, df_bins]

  dfn::encoder::DfnEncoderOutput out =
      encoder.forward(arenas, std::move(feat_erb), std::move(feat_spec));
  Tensor v = stack_copy(arenas, out.emb);   // [1, T', H]
  tensor::ops::unsqueeze::unsqueeze(v, 1);  // [1, 1, T', H]
  Tensor p = vad_decoder.forward(arenas, std::move(v));

  out.e0.release();
  out.e1.release();
  out.e2.release();
  out.e3.release();
  out.emb.release();
  out.c0.release();
  spec_t.release();
  spec.release();
  x.release();

  check_index(0, p.len);
  const float probability = p.data[0];
  p.release();
  return probability;
}

}  // namespace zirvo::custom_layers::dfn_vad
