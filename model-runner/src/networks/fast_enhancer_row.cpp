/*
 * Fills a table entry with plain functions that take the network as a void pointer, so the caller
 * needs no knowledge of the layer type. The check has to pass before build, which dereferences the
 * parameter record without testing it.
 */
#include "model-runner/src/networks/fast_enhancer_row.h"

#include <string>

#include "zirvo/src/custom_layers/fast_enhancer/fast_enhancer.h"

namespace model_runner::networks {

namespace {

using zirvo::custom_layers::fast_enhancer::FastEnhancer;

constexpr const char* kNoRecord = "the FastEnhancer network has no parameter record";

std::optional<std::string> check(const NetworkInput& in) {
  const auto* params = in.model.network.fast_enhancer();
  // A model without this record is refused with a text, before the layer check below dereferences
  // the pointer.
  if (params == nullptr) return std::string(kNoRecord);
  return FastEnhancer::check(*params, in.row.bins, in.row.frames);
}

RunnerModel build(const NetworkInput& in) {
  // The check above ran first and found the record.
  return RunnerModel::own(RunnerModelKind::FastEnhancer,
                          new FastEnhancer(*in.model.network.fast_enhancer()));
}

EnhancedFrame enhance(void* network, ArenaSet& arenas, const Tensor& history,
                      const Tensor*) noexcept {
  // The cast holds only for the FastEnhancer that build made; the entry's hooks must not be given
  // another row's network.
  return EnhancedFrame{static_cast<FastEnhancer*>(network)->forward(arenas, history),
                       std::nullopt};
}

void reset_state(void* network) noexcept { static_cast<FastEnhancer*>(network)->zero_state(); }

}  // namespace

NetworkEntry fast_enhancer_entry() noexcept {
  NetworkEntry e;
  e.kind = RunnerModelKind::FastEnhancer;
  e.check = check;
  e.build = build;
  e.enhance = enhance;
  e.reset_state = reset_state;
  return e;
}

}  // namespace model_runner::networks
