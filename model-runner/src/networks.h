#pragma once
// The networks the factory can build, one row per RunnerModelKind.
//
// A network plugs in by filling its row (networks.cpp): a check of its parameter records and
// weight shapes against what the network derives, its constructor, and the forward hooks of
// the runner kinds it serves. The check runs before the constructor and must find everything
// the constructor or a forward pass would otherwise stop on (a missing record, an activation
// or setting the layers refuse, a weight one row short); its answer is a short reason, or
// nothing for a usable network. A row whose constructor is null names a network not built
// into this library: the factory refuses it with that reason.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model-runner/src/create_runner.h"
#include "model-runner/src/runner.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/tensor.h"

namespace model_runner::model_storage {
class ModelStorage;
}

namespace model_runner::networks {

using zirvo::arena::ArenaSet;
using zirvo::tensor::Tensor;

// What a check and a constructor see: the description (its network record has the kind the
// row serves) and the derived sizes.
struct NetworkInput {
  const ModelDescription& model;
  const DispatchRow& row;
};

// The enhanced frame of an enhancement forward pass, addressable at [0, c, k, 0], and the
// optional voice-activity tensor whose first element is the frame's value. Both come from the
// arenas; the runner releases the vad tensor first, then the spectrum.
struct EnhancedFrame {
  Tensor spectrum;
  std::optional<Tensor> vad;
};

struct NetworkEntry {
  RunnerModelKind kind = RunnerModelKind::Passthrough;

  // Reason the description cannot be built, or nothing. Null: nothing to check.
  std::optional<std::string> (*check)(const NetworkInput& input) = nullptr;
  // The network record, owned by the RunnerModel. Null: not built into this library.
  RunnerModel (*build)(const NetworkInput& input) = nullptr;

  // Forward hooks, each null when the network does not serve that runner kind.
  // Enhancement kinds: one pass over the history view [1, 2, F, T]; `embedding` is the
  // target-speaker runner's stored embedding (null otherwise).
  EnhancedFrame (*enhance)(void* network, ArenaSet& arenas, const Tensor& history,
                           const Tensor* embedding) noexcept = nullptr;
  // Vad: the speech probability of the newest frame of the history view.
  float (*detect)(void* network, ArenaSet& arenas, const Tensor& history) noexcept = nullptr;
  // Analyzer: the whole process over a buffered spectrogram (the network fills the storage's
  // history with what it needs).
  void (*analyze)(void* network, model_storage::ModelStorage& storage, std::uint64_t bins,
                  const Bin* data, std::uint64_t count, AnalyzerScores& out) noexcept = nullptr;
  // Enrollment: the embedding of a whole utterance, owned by the caller.
  Tensor (*enroll)(void* network, model_storage::ModelStorage& storage, std::uint64_t bins,
                   const Bin* data, std::uint64_t count) noexcept = nullptr;
  // Zeroes every recurrent state the network keeps, in place. Null: it keeps none.
  void (*reset_state)(void* network) noexcept = nullptr;
  // The embedding size D a target-speaker runner accepts ([1, D]), 0 when the network takes
  // no speaker embedding. Null: none.
  std::uint64_t (*embedding_size)(const void* network) noexcept = nullptr;
};

// The row of `kind`.
const NetworkEntry& network_entry(RunnerModelKind kind) noexcept;

// The reason given for a network whose row has no constructor yet.
std::string not_built_reason(RunnerModelKind kind);

}  // namespace model_runner::networks
