#pragma once
// The speech-enhancement network: once per hop it reads the runner's frame history
// [1, 2, F, T] (T = df_taps frames, oldest first) and returns one enhanced frame of F bins,
// plus a speech probability when the model has a VAD head.
//
//   x = history * input_scale (2 hop / fft^2)
//   window = frames window_start .. window_end - 1 of x       (kt0 frames)
//   encoder(ERB features, low-bin spectrum) -> e0 .. e3, emb, c0
//   [VAD head on emb] -> probability
//   [FiLM on emb from the speaker embedding]
//   ERB decoder(emb, e0 .. e3) -> one gain per band
//   DF decoder(emb, c0) -> T complex taps per low bin
//   frame = deep filter of bins 0 .. df_bins - 1 over all T frames of x,
//           followed by bins df_bins .. F - 1 of frame out_frame of x
//   output = frame * gains spread over the bins (floored at 1e-4) / input_scale
//
// The frame positions and the scale are the frame window's (frame_window.h): the window ends
// df_lookahead - input_lookahead frames before the newest one, and the enhanced frame lags the
// newest input frame by df_lookahead.
//
// Three recurrent states are kept between hops (in the GRUs of the encoder and of the two
// decoders); `zero_state` clears them in place for a runner's reset.
//
// Building from a model file: `DeepFilterNet::check` answers, as a value, whether the network
// can be built from the record and run over a history of F bins and T frames, including every
// setting a forward pass would stop on; only then does the runner factory call the
// constructor, whose stops are left for internal invariants.

#include <cstdint>
#include <optional>

#include "qormodel/src/container/network.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/common/film_fusion.h"
#include "zirvo/src/custom_layers/dfn/df_decoder.h"
#include "zirvo/src/custom_layers/dfn/dfn_encoder.h"
#include "zirvo/src/custom_layers/dfn/erb_decoder.h"
#include "zirvo/src/custom_layers/dfn/frame_window.h"
#include "zirvo/src/custom_layers/dfn/vad_decoder.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/matmul/sgemm.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::dfn::deep_filter_net {

using DeepFilterNetParams = qormodel::network::DeepFilterNetParams;

// The settings the network derives from its record.
encoder::DfnEncoderConfig encoder_config(const DeepFilterNetParams& params) noexcept;
erb_decoder::ErbDecoderConfig erb_decoder_config(const DeepFilterNetParams& params) noexcept;
df_decoder::DfDecoderConfig df_decoder_config(const DeepFilterNetParams& params) noexcept;

// The result of one pass: the enhanced frame [1, 2, F, 1] (element [0, c, k, 0] is component
// c of bin k) and, with a VAD head, its output [1, 1]. Both are heap-arena tensors the caller
// releases (vad first).
struct DeepFilterNetOutput {
  tensor::Tensor spectrum;
  std::optional<tensor::Tensor> vad;
};

struct DeepFilterNet {
  encoder::DfnEncoder encoder;
  erb_decoder::ErbDecoder erb_decoder;
  df_decoder::DfDecoder df_decoder;
  std::optional<vad_decoder::VadDecoder> vad_decoder;
  const tensor::Tensor& erb_feature_matrix;  // [F, E]
  bool erb_log = true;
  const tensor::Tensor& erb_mask_matrix;  // [E, F]
  // Where the two band matrices are nonzero, planned once for the per-hop products.
  tensor::ops::matmul::BandPlan erb_feature_bands;
  tensor::ops::matmul::BandPlan erb_mask_bands;
  std::optional<common::film_fusion::FilmFusion> conditioner;
  uint64_t df_bins = 0;
  frame_window::FrameWindow window;  // the frames a hop reads and the input scale

  // Borrows the record and its tensors, which must outlive the network. Stops with
  // "not implemented: Transposed upsampling convolution not supported yet", "Expected VAD
  // decoder params", "Expected conditioner params" and the layers' construction stops. Run
  // `check` first for anything read from a file.
  explicit DeepFilterNet(const DeepFilterNetParams& params) noexcept;

  // Whether the network can be built and run over a history of `bins` bins and `frames`
  // frames: the frame positions inside the history, a positive finite input scale, the two
  // ERB matrices and the low bins fitting the spectrum, every layer's shapes, output
  // activations the decoders support, and the optional VAD head and conditioner with their
  // records. The first problem found, or nothing.
  static layers::ShapeProblem check(const DeepFilterNetParams& params, uint64_t bins,
                                    uint64_t frames);

  // One hop over `history`: contiguous [1, 2, F, T] with T reaching every frame position, as
  // the runners hold it (anything else stops with "DeepFilterNet takes a contiguous
  // [1, 2, F, T] history holding its frame positions"). `speaker`, when given
  // ([1, D], consumed), conditions the embedding if the network has a conditioner and is
  // released unused otherwise. Every working tensor comes from the arenas; the three kept
  // states are replaced.
  DeepFilterNetOutput forward(arena::ArenaSet& arenas, const tensor::Tensor& history,
                              std::optional<tensor::Tensor> speaker) noexcept;

  // D of a conditioned network, 0 without a conditioner.
  uint64_t embedding_size() const noexcept { return conditioner ? conditioner->embedding_size : 0; }

  // Sets the three kept states to 0 in place; a state not made yet stays absent.
  void zero_state() noexcept;
};

}  // namespace zirvo::custom_layers::dfn::deep_filter_net
