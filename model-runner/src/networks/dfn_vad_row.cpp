/*
 * Fills the factory's table row for the voice-activity network: check refuses a description
 * without its record, build allocates the layers, and the hooks cast the untyped pointer back to
 * that same type.
 */
#include "model-runner/src/networks/dfn_vad_row.h"

#include <string>

#include "zirvo/src/custom_layers/dfn_vad/dfn_vad.h"

namespace model_runner::networks {

namespace {

using zirvo::custom_layers::dfn_vad::DfnVad;

constexpr const char* kNoRecord = "the DfnVad network has no parameter record";

std::optional<std::string> check(const NetworkInput& in) {
  const auto* params = in.model.network.dfn_vad();
  if (params == nullptr) return std::string(kNoRecord);
  return DfnVad::check(*params, in.row.bins, in.row.frames);
}

RunnerModel build(const NetworkInput& in) {
  // The check above ran first and found the record.
  return RunnerModel::own(RunnerModelKind::DfnVad, new DfnVad(*in.model.network.dfn_vad()));
}

float detect(void* network, ArenaSet& arenas, const Tensor& history) noexcept {
  // The result is a plain float, so the caller has no arena tensor to release after the pass.
  return static_cast<DfnVad*>(network)->forward(arenas, history);
}

void reset_state(void* network) noexcept { static_cast<DfnVad*>(network)->zero_state(); }

}  // namespace

// With embedding_size left null, the row reports that this network takes no speaker embedding.
NetworkEntry dfn_vad_entry() noexcept {
  NetworkEntry e;
  e.kind = RunnerModelKind::DfnVad;
  e.check = check;
  e.build = build;
  e.detect = detect;
  e.reset_state = reset_state;
  return e;
}

}  // namespace model_runner::networks
