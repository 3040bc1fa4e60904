#pragma once
// The Passthrough row of the network table: no network is built and nothing is checked; the
// enhancement runner hands every frame back untouched.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model-runner/src/networks/network.h"

namespace model_runner::networks {

struct Passthrough {
  using Params = std::monostate;  // the file stores no record for it

  static constexpr RunnerModelKind kKind = RunnerModelKind::Passthrough;
  static constexpr std::string_view kName = "Passthrough";
  static constexpr qormodel::network::NetworkKind kFileKind =
      qormodel::network::NetworkKind::Passthrough;
  static constexpr std::array kPairings = {
      Pairing{qormodel::metadata::ModelKind::Enhancement, RunnerKind::Enhancement},
      Pairing{qormodel::metadata::ModelKind::FixedEnhancement, RunnerKind::Enhancement}};

  static std::uint64_t frames(const ModelDescription&, const Params&) noexcept { return 0; }
};

}  // namespace model_runner::networks
