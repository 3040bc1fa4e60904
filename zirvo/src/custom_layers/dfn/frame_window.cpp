#include "zirvo/src/custom_layers/dfn/frame_window.h"

#include <cmath>
#include <string>

#include "zirvo/src/base/fatal_format.h"

namespace zirvo::custom_layers::dfn::frame_window {

using layers::shape_problem;
using layers::ShapeProblem;
using tensor::Tensor;

namespace {

// Rows of W values, `frames` apart from `from`, each times `scale`, packed end to end into
// `to`.
template <uint64_t W>
void window_rows(const float* from, uint64_t frames, uint64_t rows, float scale,
                 float* to) noexcept {
  for (uint64_t row = 0; row < rows; ++row) {
    for (uint64_t k = 0; k < W; ++k) to[row * W + k] = from[row * frames + k] * scale;
  }
}

// Frames [start, start + w) of every row of `frames` values, times `scale`, into `to`
// ([rows, w]). A window of a few frames per row is a fixed count, so each row is a few plain
// moves rather than a loop of its own.
void scaled_window(const float* history, uint64_t rows, uint64_t frames, uint64_t start, uint64_t w,
                   float scale, float* to) noexcept {
  const float* from = history + start;
  switch (w) {
    case 1: window_rows<1>(from, frames, rows, scale, to); break;
    case 2: window_rows<2>(from, frames, rows, scale, to); break;
    case 3: window_rows<3>(from, frames, rows, scale, to); break;
    case 4: window_rows<4>(from, frames, rows, scale, to); break;
    default:
      for (uint64_t row = 0; row < rows; ++row) {
        for (uint64_t k = 0; k < w; ++k) to[row * w + k] = from[row * frames + k] * scale;
      }
  }
}

// The first df bins of a window [2, F, w] with bins and frames exchanged: [2, w, df].
void swap_low_bins(const float* window, uint64_t bins, uint64_t w, uint64_t df,
                   float* to) noexcept {
  for (uint64_t p = 0; p < 2; ++p) {
    const float* plane = window + p * bins * w;
    float* out = to + p * w * df;
    for (uint64_t k = 0; k < w; ++k) {
      for (uint64_t f = 0; f < df; ++f) out[k * df + f] = plane[f * w + k];
    }
  }
}

// The first df bins of every frame of both planes of [2, F, T], times `scale`: [2, df, T].
void scaled_low_bins(const float* history, uint64_t bins, uint64_t frames, uint64_t df, float scale,
                     float* to) noexcept {
  for (uint64_t p = 0; p < 2; ++p) {
    const float* plane = history + p * bins * frames;
    float* out = to + p * df * frames;
    for (uint64_t i = 0; i < df * frames; ++i) out[i] = plane[i] * scale;
  }
}

std::string text(uint64_t v) { return std::to_string(v); }

}  // namespace

float input_scale(uint64_t fft_size, uint64_t hop_size) noexcept {
  const float h = static_cast<float>(hop_size);
  const float f = static_cast<float>(fft_size);
  const float twice_hop = 2.0f * h;
  const float fft_squared = f * f;
  return twice_hop / fft_squared;
}

ShapeProblem FrameWindow::check(std::string_view network, const FrameSettings& s, uint64_t frames,
                                FrameUse use) {
  const std::string name(network);
  const char* what = name.c_str();
  if (frames != s.taps) {
    return shape_problem(what,
                         "a history of " + text(frames) + " frames for " + text(s.taps) + " taps");
  }
  // Every position read must lie in the history; unsigned arithmetic would wrap otherwise.
  const bool enhance = use == FrameUse::Enhance;
  const bool lookahead_fits = enhance ? s.lookahead < s.taps : s.lookahead <= s.taps;
  if (!lookahead_fits || s.input_lookahead > s.lookahead) {
    return shape_problem(what,
                         "lookaheads " + text(s.lookahead) + " and " + text(s.input_lookahead) +
                             (enhance ? " put the frames outside " + text(s.taps) + " taps"
                                      : " put the window outside " + text(s.taps) + " frames"));
  }
  const uint64_t end = s.taps - s.lookahead + s.input_lookahead;
  if (s.input_frames == 0 || s.input_frames > end) {
    return shape_problem(what, "an input kernel of " + text(s.input_frames) +
                                   " frames for a window ending at frame " + text(end));
  }
  const float scale = input_scale(s.fft_size, s.hop_size);
  const bool usable =
      std::isfinite(scale) && scale > 0.0f && (!enhance || std::isfinite(1.0f / scale));
  if (!usable) {
    return shape_problem(what, "FFT size " + text(s.fft_size) + " and hop size " +
                                   text(s.hop_size) + " give no usable input scale");
  }
  return std::nullopt;
}

FrameWindow FrameWindow::of(const FrameSettings& s, FrameUse use) noexcept {
  const uint64_t a = s.taps - s.lookahead;
  const uint64_t end = a + s.input_lookahead;
  return FrameWindow{.start = end - s.input_frames,
                     .end = end,
                     .out_frame = use == FrameUse::Enhance ? a - 1 : 0,
                     .scale = input_scale(s.fft_size, s.hop_size),
                     .use = use};
}

HopInputs FrameWindow::read(std::string_view network, arena::ArenaSet& arenas,
                            const Tensor& history, uint64_t df) const noexcept {
  if (history.rank != 4) fatal_index(3, history.rank);
  const uint64_t bins = history.shape[2], frames = history.shape[3];
  const bool enhance = use == FrameUse::Enhance;
  if (history.shape[0] != 1 || history.shape[1] != 2 || !history.is_contiguous() || end > frames ||
      start > end || (enhance && out_frame >= frames) || df > bins ||
      history.element_count() > history.len) {
    fatal_format("%.*s takes a contiguous [1, 2, F, T] history holding its frame positions",
                 static_cast<int>(network.size()), network.data());
  }
  const uint64_t w = end - start;
  HopInputs in;
  // The enhancement network's deep filter reads the low bins of every frame.
  if (enhance) {
    in.low = arenas.stack.alloc({1, 2, df, frames});
    scaled_low_bins(history.data, bins, frames, df, scale, in.low.data);
  }
  in.window = arenas.stack.alloc({1, 2, bins, w});
  scaled_window(history.data, 2 * bins, frames, start, w, scale, in.window.data);
  in.low_window = arenas.stack.alloc({1, 2, w, df});
  swap_low_bins(in.window.data, bins, w, df, in.low_window.data);
  return in;
}

Tensor FrameWindow::read_high_band(arena::ArenaSet& arenas, const Tensor& history,
                                   uint64_t df) const noexcept {
  const uint64_t bins = history.shape[2], frames = history.shape[3];
  const uint64_t rest = bins - df;
  Tensor high = arenas.stack.alloc({1, 2, rest, 1});
  for (uint64_t p = 0; p < 2; ++p) {
    const float* from = history.data + (p * bins + df) * frames + out_frame;
    for (uint64_t f = 0; f < rest; ++f) high.data[p * rest + f] = from[f * frames] * scale;
  }
  return high;
}

}  // namespace zirvo::custom_layers::dfn::frame_window
