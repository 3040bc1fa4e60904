#pragma once
// The runner factory: the one place where a model kind is paired with a network.
//
// create_runner refuses, with a reason instead of a runner, every model it cannot run safely: a
// pair of model kind and network kind that no network row pairs (nothing is allocated then),
// sizes that overflow or exceed the caps, a network whose parameter records or weight shapes
// do not fit what the network derives, and a memory plan too small for one forward pass. A
// model file never stops the process here. Which pairs exist, and what each network reads and
// checks, is in the network rows (networks/networks.h).

#include <cstdint>
#include <optional>
#include <variant>

#include "model-runner/src/refusal.h"
#include "model-runner/src/runner.h"
#include "qormodel/src/container/deserialization.h"
#include "qormodel/src/container/metadata.h"
#include "qormodel/src/container/network.h"

namespace model_runner {

using qormodel::metadata::ModelKind;
using qormodel::network::NetworkKind;

// A pair some network row accepts: which runner serves it, with which network.
struct SupportedPair {
  RunnerModelKind model;
  RunnerKind kind;
};

// The pairing of the network row of `network`'s kind that accepts `metadata`; nothing when no
// row pairs them. Allocates nothing.
std::optional<SupportedPair> supported_pair(ModelKind metadata, NetworkKind network) noexcept;

// A supported pair with the sizes derived from the description: F bins, T frames and the
// history length n (float values) handed to the storage.
struct DispatchRow {
  RunnerModelKind model = RunnerModelKind::Passthrough;
  RunnerKind kind = RunnerKind::Enhancement;
  std::uint64_t bins = 0;
  std::uint64_t frames = 0;
  std::uint64_t history_length = 0;
};

// Looks the description's pair up and derives F, T and n with checked arithmetic. Refused:
// an unsupported pair, a network record missing for its tag, sizes that overflow or exceed
// the history cap, and T = 0 for a network that reads frames.
std::variant<DispatchRow, Refusal> dispatch(const ModelDescription& model) noexcept;

// A ready runner, whose kind it carries itself, or why the model was refused.
using CreateRunnerResult = std::variant<ModelRunner, Refusal>;

// Builds a ready runner over `model`, which is borrowed: the caller keeps the description and
// the mapped file under it alive until the runner is released. Safe to call from several
// threads on one description.
CreateRunnerResult create_runner(const ModelDescription& model) noexcept;

}  // namespace model_runner
