#pragma once
// The frames of the runner's history [1, 2, F, T] (T = df_taps frames, oldest first) that one
// hop of a DeepFilterNet network reads, and the scale they are read with. Both the
// enhancement network and the voice-activity network take their inputs through it.
//
// With a = T - df_lookahead and kt0 the time extent of the input kernel:
//   window_end = a + input_lookahead, window_start = window_end - kt0, out_frame = a - 1.
// The encoder reads frames window_start .. window_end - 1; the enhancement network also reads
// frame out_frame (its high band) and every frame (the deep filter's taps), and divides its
// result by the scale. The voice-activity network reads the window only.

#include <cstdint>
#include <string_view>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::dfn::frame_window {

// What a network does with the history beyond its window, and so which settings it accepts.
//  - Enhance reads frame out_frame, which lies in the history only when df_lookahead < T, and
//    divides by the scale, whose reciprocal must be finite.
//  - Detect reads the window alone: df_lookahead = T puts the window at frames
//    input_lookahead - kt0 .. input_lookahead - 1, still inside the history, so it runs.
enum class FrameUse : uint8_t { Detect, Enhance };

// The record's settings that place the window.
struct FrameSettings {
  uint64_t taps = 0;             // df_taps: T
  uint64_t lookahead = 0;        // df_lookahead
  uint64_t input_lookahead = 0;  // input_lookahead
  uint64_t input_frames = 0;     // kt0, the time extent of input_kernel
  uint64_t fft_size = 0;
  uint64_t hop_size = 0;
};

template <class Params>
FrameSettings frame_settings(const Params& p) noexcept {
  return FrameSettings{.taps = p.df_taps,
                       .lookahead = p.df_lookahead,
                       .input_lookahead = p.input_lookahead,
                       .input_frames = p.input_kernel[0],
                       .fft_size = p.fft_size,
                       .hop_size = p.hop_size};
}

// 2 * hop / (fft * fft) in single precision, each size converted to float first.
float input_scale(uint64_t fft_size, uint64_t hop_size) noexcept;

// The inputs of one hop, in the stack arena, each value history * scale: `window` [1, 2, F,
// kt0] holds frames window_start .. window_end - 1 of every bin, `low_window` [1, 2, kt0, df]
// the first df bins of the window with bins and frames exchanged, and `low` [1, 2, df, T]
// (made only when asked) the first df bins of every frame.
struct HopInputs {
  tensor::Tensor window;
  tensor::Tensor low_window;
  tensor::Tensor low;
};

struct FrameWindow {
  uint64_t start = 0;      // window_start
  uint64_t end = 0;        // window_end
  uint64_t out_frame = 0;  // Enhance only
  float scale = 0.0f;
  FrameUse use = FrameUse::Detect;

  // Whether `settings` place every frame `use` reads inside a history of `frames` frames (which
  // must be T) and give a usable scale: the first problem, named after `network`, or nothing.
  static layers::ShapeProblem check(std::string_view network, const FrameSettings& settings,
                                    uint64_t frames, FrameUse use);

  // The positions and scale of settings that passed `check`.
  static FrameWindow of(const FrameSettings& settings, FrameUse use) noexcept;

  // Reads one hop's inputs from `history`, the runners' contiguous [1, 2, F, T] with T
  // reaching every position read and df <= F; any other history stops with "<network> takes a
  // contiguous [1, 2, F, T] history holding its frame positions" rather than being read past.
  HopInputs read(std::string_view network, arena::ArenaSet& arenas, const tensor::Tensor& history,
                 uint64_t df) const noexcept;

  // Bins df .. F - 1 of frame out_frame, times the scale: [1, 2, F - df, 1] in the stack arena.
  // For a history `read` accepted, with df < F.
  tensor::Tensor read_high_band(arena::ArenaSet& arenas, const tensor::Tensor& history,
                                uint64_t df) const noexcept;
};

}  // namespace zirvo::custom_layers::dfn::frame_window
