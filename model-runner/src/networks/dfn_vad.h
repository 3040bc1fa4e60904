/*
 * Wraps the voice-activity layers for the VAD runner. The frame count is taken from the
 * parameters, the check is made with it before construction, and detect then turns the current
 * history into one speech value. The layers keep state between calls, so the history must advance
 * in frame order and a new stream needs a reset first.
 */
#pragma once
// The dedicated voice-activity network (DfnVad) as the VAD runner drives it, and its row in
// the network table.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model-runner/src/networks/network.h"
#include "zirvo/src/custom_layers/dfn_vad/dfn_vad.h"

namespace model_runner::networks {

class DfnVadNetwork final : public Network {
 public:
  using Layers = zirvo::custom_layers::dfn_vad::DfnVad;
  using Params = qormodel::network::DfnVadParams;

  static constexpr RunnerModelKind kKind = RunnerModelKind::DfnVad;
  static constexpr std::string_view kName = "DfnVad";
  static constexpr qormodel::network::NetworkKind kFileKind =
      qormodel::network::NetworkKind::DfnVad;
  static constexpr std::array kPairings = {
      Pairing{qormodel::metadata::ModelKind::Vad, RunnerKind::Vad}};

  // T: the deep-filter taps.
  static std::uint64_t frames(const ModelDescription&, const Params& params) noexcept {
    // The metadata is ignored: 3 taps give T = 3 whatever the description says.
    return params.df_taps;
  }
  static std::optional<std::string> check(const Params& params, std::uint64_t bins,
                                          std::uint64_t frames) {
    return Layers::check(params, bins, frames);
  }

  explicit DfnVadNetwork(const Params& params) noexcept : layers_(params) {}

  float detect(ArenaSet& arenas, const Tensor& history) noexcept {
    return layers_.forward(arenas, history);
  }
  // The frame history belongs to the runner's storage and has to be cleared separately for a full
  // restart.
  void reset_state() noexcept { layers_.zero_state(); }

  Layers& layers() noexcept { return layers_; }

 private:
  Layers layers_;
};

}  // namespace model_runner::networks
