#pragma once
// The dedicated voice-activity network: the front half of a DeepFilterNet (input scaling,
// ERB and complex-spectrum features, the encoder) followed by the VAD head, without any
// enhancement output.
//
// One forward pass per hop reads the window of kt0 frames that ends at
// W = df_taps - df_lookahead + input_lookahead from the runner's frame history [1, 2, F, T]
// (oldest frame first), scaled by 2 * hop / fft^2 on the way (frame_window.h), and returns the
// speech probability of that window. Reading the window alone, it also runs with
// df_lookahead = df_taps, which the enhancement network refuses. The encoder's recurrent state carries the context from hop to
// hop; `zero_state` clears it for a reset.
//
// Building from a model file: `DfnVad::check` answers, as a value, whether the network can be
// built from the record and run over a history of F bins and T frames; only then does the
// runner factory call the constructor.

#include <cstdint>

#include "qormodel/src/container/network.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/dfn/dfn_encoder.h"
#include "zirvo/src/custom_layers/dfn/frame_window.h"
#include "zirvo/src/custom_layers/dfn/vad_decoder.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/matmul/sgemm.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::dfn_vad {

using DfnVadParams = qormodel::network::DfnVadParams;

// The encoder and head settings the network derives from its record.
dfn::encoder::DfnEncoderConfig encoder_config(const DfnVadParams& params) noexcept;
dfn::vad_decoder::VadDecoderConfig vad_decoder_config(const DfnVadParams& params) noexcept;

struct DfnVad {
  dfn::encoder::DfnEncoder encoder;
  dfn::vad_decoder::VadDecoder vad_decoder;
  const DfnVadParams& params;  // the forward pass reads erb_feature_matrix through it
  tensor::ops::matmul::BandPlan erb_feature_bands;  // where that matrix is nonzero
  bool erb_log = true;
  uint64_t df_bins = 0;
  dfn::frame_window::FrameWindow window;  // frames W - kt0 .. W - 1 and the input scale

  // Borrows the record and its tensors, which must outlive the network. Run `check` first
  // for anything read from a file.
  explicit DfnVad(const DfnVadParams& params) noexcept;

  // Whether the network can be built and run over a history of `bins` bins and `frames`
  // frames: a window inside the history, a positive finite input scale, low bins and an ERB
  // matrix that fit the spectrum, and the encoder and head checks on the window. The first
  // problem found, or nothing.
  static layers::ShapeProblem check(const DfnVadParams& params, uint64_t bins, uint64_t frames);

  // The speech probability of the window of `history`: contiguous [1, 2, F, T] with T reaching
  // the window, as the runner holds it (anything else stops with "DfnVad takes a contiguous
  // [1, 2, F, T] history holding its frame positions"). Every working tensor comes from the
  // arenas; the encoder's state is replaced.
  float forward(arena::ArenaSet& arenas, const tensor::Tensor& history) noexcept;

  void zero_state() noexcept { encoder.zero_state(); }
};

}  // namespace zirvo::custom_layers::dfn_vad
