/*
 * Turns a history of spectrum frames into one speech probability per hop. Two small functions
 * derive the encoder and head settings from the record, and both the constructor and the check use
 * them, so the settings that are checked are the ones that get built. A forward pass cuts the
 * window, computes ERB features from it, feeds these and the low bins to the encoder and hands the
 * embedding to the head. The band plan and the window positions are worked out once at
 * construction and reused on every hop.
 */
#include "zirvo/src/custom_layers/dfn_vad/dfn_vad.h"

#include <string>
#include <string_view>
#include <utility>

#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/custom_layers/dfn/erb_features.h"

namespace zirvo::custom_layers::dfn_vad {

using dfn::encoder::DfnEncoder;
using dfn::encoder::DfnEncoderConfig;
using dfn::encoder::DfnEncoderSizes;
using dfn::frame_window::FrameWindow;
using dfn::vad_decoder::VadDecoder;
using dfn::vad_decoder::VadDecoderConfig;
using layers::shape_problem;
using layers::ShapeProblem;
using tensor::Tensor;

namespace {

// The voice-activity network reads its window alone.
constexpr dfn::frame_window::FrameUse kUse = dfn::frame_window::FrameUse::Detect;
constexpr std::string_view kName = "DfnVad";

}  // namespace

DfnEncoderConfig encoder_config(const DfnVadParams& p) noexcept {
  return DfnEncoderConfig{
      p.erb_bands,     p.df_bins,         p.conv_channels,      p.input_kernel,    p.conv_kernel,
      p.linear_groups, p.gru_hidden_size, p.encoder_gru_layers, p.input_lookahead, p.separable};
}

// The head's input width is the encoder's GRU hidden size, and its channel count is 1 because the
// embedding enters with an inserted axis of extent 1.
VadDecoderConfig vad_decoder_config(const DfnVadParams& p) noexcept {
  // The first value of the head's settings has no use.
  return VadDecoderConfig{p.vad.kernel,   p.gru_hidden_size,  1,
                          p.vad.channels, p.vad.extra_layers, p.vad.lookahead};
}

DfnVad::DfnVad(const DfnVadParams& p) noexcept
    : encoder(encoder_config(p), p.encoder), vad_decoder(vad_decoder_config(p), p.vad_decoder),
      params(p), erb_feature_bands(tensor::ops::matmul::plan_bands(p.erb_feature_matrix)),
      erb_log(true), df_bins(p.df_bins),
      window(FrameWindow::of(dfn::frame_window::frame_settings(p), kUse)) {}

ShapeProblem DfnVad::check(const DfnVadParams& p, uint64_t bins, uint64_t frames) {
  const char* what = kName.data();
  if (auto q = FrameWindow::check(kName, dfn::frame_window::frame_settings(p), frames, kUse)) {
    return q;
  }
  const uint64_t kt0 = p.input_kernel[0];
  if (p.df_bins == 0 || p.df_bins > bins) {
    return shape_problem(what, std::to_string(p.df_bins) + " DF bins of a " + std::to_string(bins) +
                                   "-bin spectrum");
  }
  // The matrix check comes before shape[3] is read below, since that read relies on a matrix of
  // the expected rank.
  if (auto q = dfn::erb_features::check_erb_feature_matrix(p.erb_feature_matrix, bins)) return q;
  if (p.erb_feature_matrix.shape[3] != p.erb_bands) {
    return shape_problem(what, "the ERB feature matrix has " +
                                   std::to_string(p.erb_feature_matrix.shape[3]) +
                                   " bands, the encoder " + std::to_string(p.erb_bands));
  }
  // The encoder check fills sizes with the frame count it leaves for the head, so the head check
  // has to come last.
  DfnEncoderSizes sizes;
  if (auto q = DfnEncoder::check(encoder_config(p), p.encoder, kt0, &sizes)) return q;
  return VadDecoder::check(vad_decoder_config(p), p.vad_decoder, sizes.frames);
}

float DfnVad::forward(arena::ArenaSet& arenas, const Tensor& history) noexcept {
  dfn::frame_window::HopInputs in = window.read(kName, arenas, history, df_bins);
  Tensor feat_erb = dfn::erb_features::erb_features(params.erb_feature_matrix, erb_log, arenas,
                                                    in.window.view(), &erb_feature_bands);
  dfn::encoder::DfnEncoderOutput out =
      encoder.forward(arenas, std::move(feat_erb), std::move(in.low_window));
  // The embedding is only read here, so it stays owned by out and is released with the other
  // encoder maps below.
  Tensor p = vad_decoder.forward_embedding(arenas, out.emb);  // [1, T']

  out.e0.release();
  out.e1.release();
  out.e2.release();
  out.e3.release();
  out.emb.release();
  out.c0.release();
  in.window.release();

  // An output without frames stops here instead of reading past the data. Only the first frame's
  // value is returned, and it is copied out before the tensor is released.
  check_index(0, p.len);
  const float probability = p.data[0];
  p.release();
  return probability;
}

}  // namespace zirvo::custom_layers::dfn_vad
