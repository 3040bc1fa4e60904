#include "model-runner/src/networks.h"

#include <array>
#include <string>

#include "model-runner/src/networks/dfn_row.h"
#include "model-runner/src/networks/dfn_vad_row.h"
#include "model-runner/src/networks/fast_enhancer_row.h"
#include "model-runner/src/runners/enrollment_runner.h"
#include "model-runner/src/analysis_networks.h"
#include "zirvo/src/base/fatal.h"

namespace model_runner::networks {

namespace {

// Rows in RunnerModelKind order. A network that lands replaces its placeholder row with its
// check, constructor and forward hooks; until then the factory refuses it by name.
constexpr NetworkEntry placeholder(RunnerModelKind kind) noexcept {
  NetworkEntry e;
  e.kind = kind;
  return e;
}

const std::array<NetworkEntry, kRunnerModelKinds> kNetworks = {
    dfn_entry(),
    dfn_vad_entry(),
    fast_enhancer_entry(),
    audio_insight_crnn_entry(),
    observability_unet_entry(),
    // TitaNet serves the enrollment runner; it keeps no state and takes no embedding.
    [] {
      NetworkEntry e;
      e.kind = RunnerModelKind::TitaNet;
      e.check = runners::enrollment_runner::check_titanet;
      e.build = runners::enrollment_runner::build_titanet;
      e.enroll = runners::enrollment_runner::enroll_titanet;
      return e;
    }(),
    // Passthrough builds nothing and checks nothing: the runner never touches a network.
    placeholder(RunnerModelKind::Passthrough),
};

}  // namespace

const NetworkEntry& network_entry(RunnerModelKind kind) noexcept {
  const auto index = static_cast<std::uint64_t>(kind);
  zirvo::check(index < kNetworks.size(), "unknown network kind");
  return kNetworks[index];
}

std::string not_built_reason(RunnerModelKind kind) {
  return "network " + std::string(name(kind)) + " is not built into this library";
}

}  // namespace model_runner::networks
