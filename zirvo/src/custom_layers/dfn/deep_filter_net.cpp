#include "zirvo/src/custom_layers/dfn/deep_filter_net.h"

#include <cmath>
#include <string>
#include <utility>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/custom_layers/common/deep_filter.h"
#include "zirvo/src/custom_layers/dfn/erb_features.h"
#include "zirvo/src/custom_layers/dfn/erb_mask.h"
#include "zirvo/src/tensor/ops/concat.h"
#include "zirvo/src/tensor/ops/copy.h"
#include "zirvo/src/tensor/ops/reshape.h"
#include "zirvo/src/tensor/ops/unsqueeze.h"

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

// window_end = T - L + input_lookahead, for a record whose positions were checked.
uint64_t window_end_of(const DeepFilterNetParams& p) {
  return p.df_taps - p.df_lookahead + p.input_lookahead;
}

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

// A contiguous stack copy of `source` (any strides), with the source's extents.
Tensor stack_copy(arena::ArenaSet& arenas, const Tensor& source) {
  Tensor copy = arenas.stack.alloc(source.dims());
  tensor::ops::copy::copy_strided(copy, source);
  return copy;
}

int64_t signed_of(uint64_t v) { return static_cast<int64_t>(v); }

// Rows of W values, `frames` apart from `from`, each times `scale`, packed end to end into
// `to`.
template <uint64_t W>
void window_rows(const float* from, uint64_t frames, uint64_t rows, float scale,
                 float* to) noexcept {
  for (uint64_t row = 0; row < rows; ++row) {
    for (uint64_t k = 0; k < W; ++k) to[row * W + k] = from[row * frames + k] * scale;
  }
}

// The network's inputs made straight from a contiguous history [2, F, T] (two planes of F bins
// by T frames), each value the one product history * scale that the scaled copy of the whole
// history made, stored where it is read instead of copied there through strided walks: `low`
// = the first df bins of every frame ([2, df, T], all the deep filter reads), `win` = frames
// [start, end) of every bin ([2, F, W]) and `swapped` = the first df bins of win with bins and
// frames exchanged ([2, W, df]). The caller checked the extents, so no index leaves its tensor.
void scaled_inputs(const float* history, float scale, uint64_t bins, uint64_t frames,
                   uint64_t start, uint64_t end, uint64_t df, float* low, float* win,
                   float* swapped) noexcept {
  for (uint64_t p = 0; p < 2; ++p) {
    const float* plane = history + p * bins * frames;
    float* to = low + p * df * frames;
    for (uint64_t i = 0; i < df * frames; ++i) to[i] = plane[i] * scale;
  }
  const uint64_t w = end - start;
  const uint64_t rows = 2 * bins;
  // A window of a few frames per bin: a fixed count makes each row a few plain moves rather
  // than a loop of its own.
  switch (w) {
    case 1: window_rows<1>(history + start, frames, rows, scale, win); break;
    case 2: window_rows<2>(history + start, frames, rows, scale, win); break;
    case 3: window_rows<3>(history + start, frames, rows, scale, win); break;
    case 4: window_rows<4>(history + start, frames, rows, scale, win); break;
    default:
      for (uint64_t row = 0; row < rows; ++row) {
        const float* from = history + row * frames + start;
        float* to = win + row * w;
        for (uint64_t k = 0; k < w; ++k) to[k] = from[k] * scale;
      }
  }
  for (uint64_t p = 0; p < 2; ++p) {
    const float* plane = win + p * bins * w;
    float* out = swapped + p * w * df;
    for (uint64_t k = 0; k < w; ++k) {
      for (uint64_t f = 0; f < df; ++f) out[k * df + f] = plane[f * w + k];
    }
  }
}

}  // namespace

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

float input_scale(uint64_t fft_size, uint64_t hop_size) noexcept {
  const float h = static_cast<float>(hop_size);
  const float f = static_cast<float>(fft_size);
  const float twice_hop = 2.0f * h;
  const float fft_squared = f * f;
  return twice_hop / fft_squared;
}

DeepFilterNet::DeepFilterNet(const DeepFilterNetParams& p) noexcept
    : encoder(encoder_config(p), p.encoder),
      erb_decoder(pixel_shuffle_decoder_config(p), p.erb_decoder),
      df_decoder(df_decoder_config(p), p.df_decoder), erb_feature_matrix(p.erb_feature_matrix),
      erb_log(true), erb_mask_matrix(p.erb_mask_matrix),
      erb_feature_bands(tensor::ops::matmul::plan_bands(p.erb_feature_matrix)),
      erb_mask_bands(tensor::ops::matmul::plan_bands(p.erb_mask_matrix)), df_bins(p.df_bins),
      window_start(window_end_of(p) - p.input_kernel[0]), window_end(window_end_of(p)),
      out_frame(p.df_taps - p.df_lookahead - 1),
      input_scale(deep_filter_net::input_scale(p.fft_size, p.hop_size)) {
  if (p.vad) {
    if (!p.vad_decoder) fatal("Expected VAD decoder params");
    vad_decoder.emplace(vad_config(p), *p.vad_decoder);
  }
  if (p.speaker_fusion) {
    if (!p.film_fusion) fatal("Expected conditioner params");
    conditioner.emplace(*p.speaker_fusion, *p.film_fusion);
  }
}

ShapeProblem DeepFilterNet::check(const DeepFilterNetParams& p, uint64_t bins, uint64_t frames) {
  const char* what = "DeepFilterNet";
  if (frames != p.df_taps) {
    return shape_problem(what, "a history of " + std::to_string(frames) + " frames for " +
                                   std::to_string(p.df_taps) + " taps");
  }
  // Every frame position must lie in the history; unsigned arithmetic would wrap otherwise.
  if (p.df_taps == 0 || p.df_lookahead >= p.df_taps || p.input_lookahead > p.df_lookahead) {
    return shape_problem(what, "lookaheads " + std::to_string(p.df_lookahead) + " and " +
                                   std::to_string(p.input_lookahead) + " put the frames outside " +
                                   std::to_string(p.df_taps) + " taps");
  }
  const uint64_t end = window_end_of(p);
  const uint64_t kt0 = p.input_kernel[0];
  if (kt0 == 0 || kt0 > end) {
    return shape_problem(what, "an input kernel of " + std::to_string(kt0) +
                                   " frames for a window "
                                   "ending at frame " +
                                   std::to_string(end));
  }
  const float scale = deep_filter_net::input_scale(p.fft_size, p.hop_size);
  if (!std::isfinite(scale) || !(scale > 0.0f) || !std::isfinite(1.0f / scale)) {
    return shape_problem(what, "FFT size " + std::to_string(p.fft_size) + " and hop size " +
                                   std::to_string(p.hop_size) + " give no usable input scale");
  }
  if (p.upsample_conv == UpsampleConv::Transposed) return std::string(kTransposed);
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
    if (auto q = FilmFusion::check(*p.speaker_fusion, *p.film_fusion, p.gru_hidden_size)) {
      return q;
    }
  }
  return std::nullopt;
}

DeepFilterNetOutput DeepFilterNet::forward(arena::ArenaSet& arenas, const Tensor& history,
                                           std::optional<Tensor> speaker) noexcept {
  if (history.rank != 4) fatal_index(3, history.rank);
  const uint64_t h_bins = history.shape[2], h_frames = history.shape[3];
  // The runners hand over their whole frame history, one batch of two contiguous planes whose
  // frames the factory's check matched to the frame positions; each input is read from it
  // where that input needs it, scaled on the way.
  if (history.shape[0] != 1 || history.shape[1] != 2 || !history.is_contiguous() ||
      window_end > h_frames || out_frame >= h_frames || df_bins > h_bins ||
      history.element_count() > history.len) {
    fatal("DeepFilterNet takes a contiguous [1, 2, F, T] history holding its frame positions");
  }
  const uint64_t kt0 = window_end - window_start;
  Tensor x = arenas.stack.alloc({1, 2, df_bins, h_frames});   // the low bins only
  Tensor win = arenas.stack.alloc({1, 2, h_bins, kt0});       // [1, 2, F, kt0]
  Tensor swapped = arenas.stack.alloc({1, 2, kt0, df_bins});  // [1, 2, kt0, df_bins]
  scaled_inputs(history.data, input_scale, h_bins, h_frames, window_start, window_end, df_bins,
                x.data, win.data, swapped.data);
  Tensor feat_erb = erb_features::erb_features(erb_feature_matrix, erb_log, arenas, win.view(),
                                               &erb_feature_bands);
  Tensor feat_df = std::move(swapped);
  const uint64_t bins = h_bins;

  encoder::DfnEncoderOutput out = encoder.forward(arenas, std::move(feat_erb), std::move(feat_df));

  DeepFilterNetOutput result;
  if (vad_decoder) {
    Tensor v = stack_copy(arenas, out.emb);
    tensor::ops::unsqueeze::unsqueeze(v, 1);  // [1, 1, T', H]
    result.vad = vad_decoder->forward(arenas, std::move(v));
  }
  if (speaker) {
    if (conditioner) {
      Tensor conditioned = conditioner->forward(arenas, out.emb, std::move(*speaker));
      out.emb.release();
      out.emb = std::move(conditioned);
    } else {
      speaker->release();
    }
  }

  Tensor gains = erb_decoder.forward(arenas, out.emb, std::move(out.e0), std::move(out.e1),
                                     std::move(out.e2), std::move(out.e3));  // [1, 1, 1, E]
  Tensor coefs = df_decoder.forward(arenas, std::move(out.emb), std::move(out.c0));

  Tensor filtered = common::complex_spectrogram_filter::complex_spectrogram_filter(
      arenas, x.view(), std::move(coefs));  // [1, 2, df_bins, 1]

  // Bins from df_bins on are frame out_frame of the history as it stands; a model whose deep
  // filter covers every bin has no such band.
  Tensor frame;
  Tensor high;
  if (df_bins < bins) {
    const uint64_t rest = bins - df_bins;
    high = arenas.stack.alloc({1, 2, rest, 1});  // [1, 2, F - df_bins, 1]
    for (uint64_t p = 0; p < 2; ++p) {
      const float* from = history.data + (p * bins + df_bins) * h_frames + out_frame;
      for (uint64_t f = 0; f < rest; ++f) {
        high.data[p * rest + f] = from[f * h_frames] * input_scale;
      }
    }
    frame = tensor::ops::concat::concat(arenas, filtered, high, 2);  // [1, 2, F, 1]
  } else {
    frame = filtered.view();
  }
  // [1, 2, F, 1] and [1, 2, 1, F] hold the same elements in the same order.
  Tensor row = frame.view();
  tensor::ops::reshape::reshape(row, {1, 2, 1, signed_of(bins)});
  Tensor y = erb_mask::apply_erb_mask(gains, erb_mask_matrix, row, arenas,
                                      &erb_mask_bands);  // [1, 2, 1, F]
  tensor::ops::reshape::reshape(y, {1, 2, signed_of(bins), 1});
  const uint64_t m = y.element_count();
  for (uint64_t i = 0; i < m; ++i) y.data[i] /= input_scale;

  frame.release();
  high.release();
  filtered.release();
  gains.release();
  win.release();
  x.release();
  result.spectrum = std::move(y);
  return result;
}

void DeepFilterNet::zero_state() noexcept {
  encoder.zero_state();
  erb_decoder.zero_state();
  df_decoder.zero_state();
}

}  // namespace zirvo::custom_layers::dfn::deep_filter_net
