/*
 * Fills the factory's table row for the speech-enhancement network with free functions that work
 * on an untyped network pointer. The factory calls check first and build after it, and the
 * RunnerModel then owns the object. The runner hands that object back to the hooks, which cast it
 * to the layer type.
 */
#include "model-runner/src/networks/dfn_row.h"

#include <optional>
#include <string>
#include <utility>

#include "zirvo/src/custom_layers/dfn/deep_filter_net.h"

namespace model_runner::networks {

namespace {

using zirvo::custom_layers::dfn::deep_filter_net::DeepFilterNet;
using zirvo::custom_layers::dfn::deep_filter_net::DeepFilterNetOutput;

constexpr const char* kNoRecord = "the Dfn network has no parameter record";

std::optional<std::string> check(const NetworkInput& in) {
  // The record is null when the description carries another network kind, which becomes a refusal
  // here instead of a null dereference in build.
  const auto* params = in.model.network.dfn();
  if (params == nullptr) return std::string(kNoRecord);
  return DeepFilterNet::check(*params, in.row.bins, in.row.frames);
}

RunnerModel build(const NetworkInput& in) {
  // The check above ran first and found the record.
  return RunnerModel::own(RunnerModelKind::Dfn, new DeepFilterNet(*in.model.network.dfn()));
}

EnhancedFrame enhance(void* network, ArenaSet& arenas, const Tensor& history,
                      const Tensor* embedding) noexcept {
  // The stored embedding is lent as a view: the pass releases it, which frees nothing.
  std::optional<Tensor> speaker;
  if (embedding != nullptr) speaker = embedding->view();
  // The cast is valid because build allocates exactly this type; changing the type there means
  // changing it in every hook.
  DeepFilterNetOutput out =
      static_cast<DeepFilterNet*>(network)->forward(arenas, history, std::move(speaker));
  return EnhancedFrame{std::move(out.spectrum), std::move(out.vad)};
}

void reset_state(void* network) noexcept { static_cast<DeepFilterNet*>(network)->zero_state(); }

std::uint64_t embedding_size(const void* network) noexcept {
  return static_cast<const DeepFilterNet*>(network)->embedding_size();
}

}  // namespace

// The detect, analyze and enroll hooks stay null, which marks those runner kinds as not served by
// this network.
NetworkEntry dfn_entry() noexcept {
  NetworkEntry e;
  e.kind = RunnerModelKind::Dfn;
  e.check = check;
  e.build = build;
  e.enhance = enhance;
  e.reset_state = reset_state;
  e.embedding_size = embedding_size;
  return e;
}

}  // namespace model_runner::networks
