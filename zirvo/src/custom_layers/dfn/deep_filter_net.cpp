/*
 * Runs the enhancement network one hop at a time and checks beforehand that a set of params can be
 * built. A hop goes from the window read through the ERB features into decode, which yields band
 * gains and filter taps, and then into assemble, which applies both to the spectrum. The encoder
 * and the two decoders keep state between hops until zero_state clears it. The config functions
 * feed both check and the constructor, so the two judge and build the same settings; check belongs
 * before the constructor, which stops the program where check returns a problem.
 */
#include "zirvo/src/custom_layers/dfn/deep_filter_net.h"

#include <string>
#include <string_view>
#include <utility>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/custom_layers/common/deep_filter.h"
#include "zirvo/src/custom_layers/dfn/erb_features.h"
#include "zirvo/src/custom_layers/dfn/erb_mask.h"
#include "zirvo/src/tensor/ops/concat.h"
#include "zirvo/src/tensor/ops/reshape.h"

namespace zirvo::custom_layers::dfn::deep_filter_net {

using common::film_fusion::FilmFusion;
using df_decoder::DfDecoder;
using df_decoder::DfDecoderConfig;
using encoder::DfnEncoder;
using encoder::DfnEncoderConfig;
using encoder::DfnEncoderSizes;
using erb_decoder::ErbDecoder;
using erb_decoder::ErbDecoderConfig;
using layers::shape_problem;
using layers::ShapeProblem;
using qormodel::layers::UpsampleConv;
using tensor::Tensor;
using vad_decoder::VadDecoder;
using vad_decoder::VadDecoderConfig;

namespace {

constexpr const char* kTransposed =
    "not implemented: Transposed upsampling convolution not supported yet";

// Reads through p.vad, so it may be called only when the head's settings are present; both callers
// test that first.
VadDecoderConfig vad_config(const DeepFilterNetParams& p) {
  // The first value of the head's settings has no use.
  return VadDecoderConfig{p.vad->kernel,   p.gru_hidden_size,   1,
                          p.vad->channels, p.vad->extra_layers, p.vad->lookahead};
}

// The ERB decoder is built right after the encoder; a transposed upsampling stops first.
ErbDecoderConfig pixel_shuffle_decoder_config(const DeepFilterNetParams& p) {
  if (p.upsample_conv == UpsampleConv::Transposed) fatal(kTransposed);
  return erb_decoder_config(p);
}

int64_t signed_of(uint64_t v) { return static_cast<int64_t>(v); }

// The enhancement network reads frame out_frame and divides by the input scale.
constexpr frame_window::FrameUse kUse = frame_window::FrameUse::Enhance;
constexpr std::string_view kName = "DeepFilterNet";

// What the decoders make of one hop's window: the band gains [1, 1, 1, E] and the deep
// filter's taps [1, 2, df_bins, T].
struct Decoded {
  Tensor gains;
  Tensor coefs;
};

// Encoder, VAD head (its output into `vad`), conditioning by `speaker` and the two decoders,
// from the window's ERB features and low-bin spectrum (both consumed).
Decoded decode(DeepFilterNet& net, arena::ArenaSet& arenas, Tensor feat_erb, Tensor feat_df,
               std::optional<Tensor> speaker, std::optional<Tensor>& vad) {
  encoder::DfnEncoderOutput out =
      net.encoder.forward(arenas, std::move(feat_erb), std::move(feat_df));
  // The VAD head reads the embedding before the speaker conditioning replaces it, so its output
  // does not depend on the speaker vector.
  if (net.vad_decoder) vad = net.vad_decoder->forward_embedding(arenas, out.emb);
  // Without a speaker vector the embedding goes on unconditioned, even when a conditioner exists.
  // A vector given to a network without a conditioner is released unused, since this function owns
  // it.
  if (speaker) {
    if (net.conditioner) {
      Tensor conditioned = net.conditioner->forward(arenas, out.emb, std::move(*speaker));
      // The conditioner only reads the embedding and returns a new tensor, so the old one has to
      // be released here before the name is reused.
      out.emb.release();
      out.emb = std::move(conditioned);
    } else {
      speaker->release();
    }
  }
  // The order matters: the ERB decoder leaves the embedding usable, while the deep filter decoder
  // takes it over and so must come last.
  Tensor gains = net.erb_decoder.forward(arenas, out.emb, std::move(out.e0), std::move(out.e1),
                                         std::move(out.e2), std::move(out.e3));
  Tensor coefs = net.df_decoder.forward(arenas, std::move(out.emb), std::move(out.c0));
  return Decoded{std::move(gains), std::move(coefs)};
}

// The enhanced frame [1, 2, F, 1] in the heap arena: the deep filter of the low bins of every
// frame (`low`, read) followed by the high band of frame out_frame, times the band gains,
// divided by the input scale. Takes and releases the decoded tensors.
Tensor assemble(const DeepFilterNet& net, arena::ArenaSet& arenas, const Tensor& history,
                const Tensor& low, Decoded decoded) {
  const uint64_t bins = history.shape[2];
  // The filter releases the spectrum it is given, so it gets a view; the tensor behind it stays
  // with forward, which releases it after this function returns.
  Tensor filtered = common::complex_spectrogram_filter::complex_spectrogram_filter(
      arenas, low.view(), std::move(decoded.coefs));  // [1, 2, df_bins, 1]
  // A model whose deep filter covers every bin has no high band.
  Tensor frame;
  Tensor high;
  // The two parts meet at df_bins without overlap. With F = 100 and df_bins = 40, the filter
  // supplies bins 0 to 39 and the high band the 60 bins from 40 on, joined along axis 2.
  if (net.df_bins < bins) {
    high = net.window.read_high_band(arenas, history, net.df_bins);  // [1, 2, F - df_bins, 1]
    frame = tensor::ops::concat::concat(arenas, filtered, high, 2);  // [1, 2, F, 1]
  } else {
    frame = filtered.view();
  }
  // [1, 2, F, 1] and [1, 2, 1, F] hold the same elements in the same order.
  Tensor row = frame.view();
  tensor::ops::reshape::reshape(row, {1, 2, 1, signed_of(bins)});
  // The band plan passed along was made in the constructor from this same mask matrix; the two
  // must stay in step if the matrix is ever replaced.
  Tensor y = erb_mask::apply_erb_mask(decoded.gains, net.erb_mask_matrix, row, arenas,
                                      &net.erb_mask_bands);  // [1, 2, 1, F]
  tensor::ops::reshape::reshape(y, {1, 2, signed_of(bins), 1});
  const uint64_t m = y.element_count();
  // Covers the real and the imaginary plane in one run, 2F values in all, and so relies on the
  // mask's result being contiguous.
  for (uint64_t i = 0; i < m; ++i) y.data[i] /= net.window.scale;

  // Released only now because row is a view of frame, and frame is itself a view of filtered when
  // there is no high band. An earlier release would pull the data from under the mask step.
  frame.release();
  high.release();
  filtered.release();
  decoded.gains.release();
  return y;
}

}  // namespace

// The values are matched to the config's fields by position, so their order has to follow that
// struct's declaration. The same holds for the two decoder configs below.
DfnEncoderConfig encoder_config(const DeepFilterNetParams& p) noexcept {
  return DfnEncoderConfig{
      p.erb_bands,     p.df_bins,         p.conv_channels,      p.input_kernel,    p.conv_kernel,
      p.linear_groups, p.gru_hidden_size, p.encoder_gru_layers, p.input_lookahead, p.separable};
}

ErbDecoderConfig erb_decoder_config(const DeepFilterNetParams& p) noexcept {
  return ErbDecoderConfig{p.erb_bands,       p.conv_channels,          p.conv_kernel,
                          p.gru_hidden_size, p.erb_decoder_gru_layers, p.linear_groups,
                          p.separable,       p.erb_output_activation};
}

DfDecoderConfig df_decoder_config(const DeepFilterNetParams& p) noexcept {
  return DfDecoderConfig{
      p.conv_channels,         p.df_bins,       p.df_taps,   p.gru_hidden_size,
      p.df_decoder_gru_layers, p.linear_groups, p.separable, p.df_output_activation};
}

// Plans the bands of both ERB matrices once, so that a hop only passes the finished plans along.
// The two optional parts are added in the body, and their settings decide whether they exist:
// weights that come without settings are ignored, while settings without weights stop the program.
DeepFilterNet::DeepFilterNet(const DeepFilterNetParams& p) noexcept
    : encoder(encoder_config(p), p.encoder),
      erb_decoder(pixel_shuffle_decoder_config(p), p.erb_decoder),
      df_decoder(df_decoder_config(p), p.df_decoder), erb_feature_matrix(p.erb_feature_matrix),
      erb_log(true), erb_mask_matrix(p.erb_mask_matrix),
      erb_feature_bands(tensor::ops::matmul::plan_bands(p.erb_feature_matrix)),
      erb_mask_bands(tensor::ops::matmul::plan_bands(p.erb_mask_matrix)), df_bins(p.df_bins),
      window(frame_window::FrameWindow::of(frame_window::frame_settings(p), kUse)) {
  if (p.vad) {
    if (!p.vad_decoder) fatal("Expected VAD decoder params");
    vad_decoder.emplace(vad_config(p), *p.vad_decoder);
  }
  if (p.speaker_fusion) {
    if (!p.film_fusion) fatal("Expected conditioner params");
    conditioner.emplace(*p.speaker_fusion, *p.film_fusion);
  }
}

// Goes through the parts in the order the data takes and returns at the first problem. The window,
// the bin counts and the ERB matrices come before the layers; the encoder's check then fills in
// the sizes that the later checks compare against.
ShapeProblem DeepFilterNet::check(const DeepFilterNetParams& p, uint64_t bins, uint64_t frames) {
  // Usable as a C string because kName views a whole string literal, whose terminating zero
  // follows it.
  const char* what = kName.data();
  if (auto q =
          frame_window::FrameWindow::check(kName, frame_window::frame_settings(p), frames, kUse)) {
    return q;
  }
  // The encoder is checked for an input as long as its input kernel's time extent. A kernel of 3
  // frames without padding fits 3 frames in 3 - 3 + 1 = 1 position, the single frame demanded
  // below.
  const uint64_t kt0 = p.input_kernel[0];
  if (p.upsample_conv == UpsampleConv::Transposed) return std::string(kTransposed);
  // A df_bins equal to bins is allowed: assemble then has no high band to read.
  if (p.df_bins == 0 || p.df_bins > bins) {
    return shape_problem(what, std::to_string(p.df_bins) + " DF bins of a " + std::to_string(bins) +
                                   "-bin spectrum");
  }
  if (auto q = erb_features::check_erb_feature_matrix(p.erb_feature_matrix, bins)) return q;
  if (p.erb_feature_matrix.shape[3] != p.erb_bands) {
    return shape_problem(what, "the ERB feature matrix has " +
                                   std::to_string(p.erb_feature_matrix.shape[3]) +
                                   " bands, the encoder " + std::to_string(p.erb_bands));
  }
  if (auto q = erb_mask::check_erb_mask_matrix(p.erb_mask_matrix, p.erb_bands, bins)) return q;

  DfnEncoderSizes sizes;
  if (auto q = DfnEncoder::check(encoder_config(p), p.encoder, kt0, &sizes)) return q;
  // A hop produces one output frame with one set of band gains, so more than one encoder frame
  // would not match what assemble works on.
  if (sizes.frames != 1) {
    return shape_problem(what,
                         "the encoder gives " + std::to_string(sizes.frames) + " frames, not 1");
  }
  if (auto q = ErbDecoder::check(erb_decoder_config(p), p.erb_decoder, sizes)) return q;
  if (auto q = DfDecoder::check(df_decoder_config(p), p.df_decoder, sizes)) return q;
  if (p.vad) {
    if (!p.vad_decoder) return std::string("Expected VAD decoder params");
    if (auto q = VadDecoder::check(vad_config(p), *p.vad_decoder, sizes.frames)) return q;
  }
  if (p.speaker_fusion) {
    if (!p.film_fusion) return std::string("Expected conditioner params");
    // The conditioned embedding takes the place of the encoder's, so its feature count has to be
    // the GRU width that the decoders are configured with.
    if (auto q = FilmFusion::check(*p.speaker_fusion, *p.film_fusion, p.gru_hidden_size)) {
      return q;
    }
  }
  return std::nullopt;
}

// The history is only read, and it is needed twice: for the window at the start and for the high
// band in assemble. The speaker vector is consumed. The result's vad stays empty when the network
// has no VAD head.
DeepFilterNetOutput DeepFilterNet::forward(arena::ArenaSet& arenas, const Tensor& history,
                                           std::optional<Tensor> speaker) noexcept {
  frame_window::HopInputs in = window.read(kName, arenas, history, df_bins);
  // Works on a view, so the window itself is still this function's to release at the end. The
  // low-bin window is instead moved into decode and needs no release here.
  Tensor feat_erb = erb_features::erb_features(erb_feature_matrix, erb_log, arenas,
                                               in.window.view(), &erb_feature_bands);
  DeepFilterNetOutput result;
  Decoded decoded = decode(*this, arenas, std::move(feat_erb), std::move(in.low_window),
                           std::move(speaker), result.vad);
  result.spectrum = assemble(*this, arenas, history, in.low, std::move(decoded));
  in.window.release();
  in.low.release();
  return result;
}

// Call this before feeding a signal that does not continue the previous one, or the first hops
// would still be shaped by the old signal.
void DeepFilterNet::zero_state() noexcept {
  encoder.zero_state();
  erb_decoder.zero_state();
  df_decoder.zero_state();
}

}  // namespace zirvo::custom_layers::dfn::deep_filter_net
