#include "model-runner/src/networks/network.h"

#include "zirvo/src/base/fatal.h"

namespace model_runner::networks {

namespace {
// The factory builds a runner kind only over a network whose row serves it.
[[noreturn]] void not_served() noexcept {
  zirvo::fatal("network operation not provided by this network");
}
}  // namespace

EnhancedFrame Network::enhance(ArenaSet&, const Tensor&, const Tensor*) noexcept { not_served(); }
float Network::detect(ArenaSet&, const Tensor&) noexcept { not_served(); }
void Network::analyze(model_storage::ModelStorage&, std::uint64_t, const Bin*, std::uint64_t,
                      AnalyzerScores&) noexcept {
  not_served();
}
Tensor Network::enroll(model_storage::ModelStorage&, std::uint64_t, const Bin*,
                       std::uint64_t) noexcept {
  not_served();
}

}  // namespace model_runner::networks
