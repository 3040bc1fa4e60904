/*
 * Adapts a stack of layers to what an enhancement runner requires of its network class. The static
 * members answer questions about a model before anything is built, and the instance then forwards
 * each pass to the layers it owns. The check belongs before construction, because the noexcept
 * constructor cannot report a bad record.
 */
#pragma once
// The FastEnhancer as the enhancement runner drives it (it has no voice-activity output), and
// its row in the network table.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model-runner/src/networks/network.h"
#include "zirvo/src/custom_layers/fast_enhancer/fast_enhancer.h"

namespace model_runner::networks {

class FastEnhancerNetwork final : public Network {
 public:
  using Layers = zirvo::custom_layers::fast_enhancer::FastEnhancer;
  using Params = qormodel::network::FastEnhancerParams;
  using ModelKind = qormodel::metadata::ModelKind;

  static constexpr RunnerModelKind kKind = RunnerModelKind::FastEnhancer;
  static constexpr std::string_view kName = "FastEnhancer";
  static constexpr qormodel::network::NetworkKind kFileKind =
      qormodel::network::NetworkKind::FastEnhancer;
  // Both model kinds lead to the same runner, so serves() is true for Enhancement and false for
  // the other four runner kinds.
  static constexpr std::array kPairings = {
      Pairing{ModelKind::Enhancement, RunnerKind::Enhancement},
      Pairing{ModelKind::FixedEnhancement, RunnerKind::Enhancement}};

  // T: the filter taps.
  static std::uint64_t frames(const ModelDescription&, const Params& params) noexcept {
    return params.filter_taps;
  }
  static std::optional<std::string> check(const Params& params, std::uint64_t bins,
                                          std::uint64_t frames) {
    return Layers::check(params, bins, frames);
  }

  explicit FastEnhancerNetwork(const Params& params) noexcept : layers_(params) {}

  // The unnamed last argument is the speaker embedding, which is ignored here. The empty second
  // field tells the runner that there is no voice-activity value for the frame.
  EnhancedFrame enhance(ArenaSet& arenas, const Tensor& history, const Tensor*) noexcept {
    return EnhancedFrame{layers_.forward(arenas, history), std::nullopt};
  }
  void reset_state() noexcept { layers_.zero_state(); }

  Layers& layers() noexcept { return layers_; }

 private:
  Layers layers_;
};

}  // namespace model_runner::networks
