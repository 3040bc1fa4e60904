#pragma once
// The TitaNet speaker-embedding network as the enrollment runner drives it (it keeps no state
// and takes no embedding), and its row in the network table.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model-runner/src/networks/network.h"
#include "zirvo/src/custom_layers/titanet/titanet.h"

namespace model_runner::networks {

class TitaNetNetwork final : public Network {
 public:
  using Layers = zirvo::custom_layers::titanet::TitaNet;
  using Params = qormodel::network::TitaNetParams;

  static constexpr RunnerModelKind kKind = RunnerModelKind::TitaNet;
  static constexpr std::string_view kName = "TitaNet";
  static constexpr qormodel::network::NetworkKind kFileKind =
      qormodel::network::NetworkKind::TitaNet;
  static constexpr std::array kPairings = {
      Pairing{qormodel::metadata::ModelKind::Enrollment, RunnerKind::Enrollment}};

  // T: the enrollment frames of the metadata.
  static std::uint64_t frames(const ModelDescription& model, const Params&) noexcept {
    return model.metadata.enrollment_frames().value_or(0);
  }
  static std::optional<std::string> check(const Params& params, std::uint64_t bins, std::uint64_t) {
    return Layers::check(params, bins);
  }

  explicit TitaNetNetwork(const Params& params) noexcept : layers_(params) {}

  // Stops before touching anything when the utterance holds no whole frame or more frames
  // than the history was sized for.
  Tensor enroll(model_storage::ModelStorage& storage, std::uint64_t bins, const Bin* data,
                std::uint64_t count) noexcept;

 private:
  Layers layers_;
};

}  // namespace model_runner::networks
