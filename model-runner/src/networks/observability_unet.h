#pragma once
// The ObservabilityUnet analysis network as the analyzer runner drives it (it keeps no
// state), and its row in the network table.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model-runner/src/networks/network.h"
#include "zirvo/src/custom_layers/observability_unet/observability_unet.h"

namespace model_runner::networks {

class ObservabilityUnetNetwork final : public Network {
 public:
  using Layers = zirvo::custom_layers::observability_unet::observability_unet::ObservabilityUnet;
  using Params = qormodel::network::ObservabilityUnetParams;

  static constexpr RunnerModelKind kKind = RunnerModelKind::ObservabilityUnet;
  static constexpr std::string_view kName = "ObservabilityUnet";
  static constexpr qormodel::network::NetworkKind kFileKind =
      qormodel::network::NetworkKind::ObservabilityUnet;
  static constexpr std::array kPairings = {
      Pairing{qormodel::metadata::ModelKind::Analysis, RunnerKind::Analyzer}};

  // T: the maximum frames of the Analysis metadata.
  static std::uint64_t frames(const ModelDescription& model, const Params&) noexcept {
    return model.metadata.max_frames().value_or(0);
  }
  static std::optional<std::string> check(const Params& params, std::uint64_t bins,
                                          std::uint64_t frames);

  explicit ObservabilityUnetNetwork(const Params& params) noexcept;

  void analyze(model_storage::ModelStorage& storage, std::uint64_t bins, const Bin* data,
               std::uint64_t count, AnalyzerScores& out) noexcept override;

 private:
  Layers layers_;
};

}  // namespace model_runner::networks
