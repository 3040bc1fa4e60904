/*
 * Wraps the speech-enhancement layers for two runner kinds, plain enhancement and target-speaker
 * enhancement, with one class for both. The frame count comes from the parameters, the check uses
 * it before construction, and each later pass reads the history and returns a spectrum with an
 * optional voice-activity tensor. State in the layers links one pass to the next, so passes must
 * follow frame order.
 */
#pragma once
// The speech-enhancement network (Dfn) as the enhancement and target-speaker runners drive it,
// and its row in the network table.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model-runner/src/networks/network.h"
#include "zirvo/src/custom_layers/dfn/deep_filter_net.h"

namespace model_runner::networks {

class DfnNetwork final : public Network {
 public:
  using Layers = zirvo::custom_layers::dfn::deep_filter_net::DeepFilterNet;
  using Params = qormodel::network::DeepFilterNetParams;
  using ModelKind = qormodel::metadata::ModelKind;

  static constexpr RunnerModelKind kKind = RunnerModelKind::Dfn;
  static constexpr std::string_view kName = "Dfn";
  static constexpr qormodel::network::NetworkKind kFileKind = qormodel::network::NetworkKind::Dfn;
  // Two metadata kinds share the Enhancement runner, while TseEnhancement has a runner of its own.
  static constexpr std::array kPairings = {
      Pairing{ModelKind::Enhancement, RunnerKind::Enhancement},
      Pairing{ModelKind::FixedEnhancement, RunnerKind::Enhancement},
      Pairing{ModelKind::TseEnhancement, RunnerKind::TseEnhancement}};

  // T: the deep-filter taps.
  static std::uint64_t frames(const ModelDescription&, const Params& params) noexcept {
    // The history length follows from this value: with 5 taps the view is [1, 2, F, 5] and holds
    // 10F floats.
    return params.df_taps;
  }
  static std::optional<std::string> check(const Params& params, std::uint64_t bins,
                                          std::uint64_t frames) {
    return Layers::check(params, bins, frames);
  }

  explicit DfnNetwork(const Params& params) noexcept : layers_(params) {}

  // A null embedding means no speaker is given; otherwise the caller keeps ownership and the pass
  // works on a view.
  EnhancedFrame enhance(ArenaSet& arenas, const Tensor& history, const Tensor* embedding) noexcept;
  void reset_state() noexcept { layers_.zero_state(); }
  std::uint64_t embedding_size() const noexcept { return layers_.embedding_size(); }

  Layers& layers() noexcept { return layers_; }

 private:
  Layers layers_;
};

}  // namespace model_runner::networks
