#pragma once
// The network interface a runner drives, and the record that owns a runner's network.
//
// Every network the factory can build is one small class deriving from `Network`, in its own
// file beside this one, and that class is also the network's row: its name, its kind in both
// numberings, the runner kinds it serves for which model kinds, the frames it reads, the check
// of its stored records and its construction (networks.h lists the rows and explains them).
// Each class has only the operations of the runner kinds it serves, and the runner kinds are
// templates over the row class that require them (the concepts below). The row classes are
// `final`, so a runner built for one calls it directly, with no indirect call per frame.

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "model-runner/src/runner.h"
#include "qormodel/src/container/metadata.h"
#include "qormodel/src/container/network.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/tensor.h"

namespace model_runner::model_storage {
class ModelStorage;
}

namespace model_runner::networks {

using zirvo::arena::ArenaSet;
using zirvo::tensor::Tensor;

// The enhanced frame of an enhancement forward pass, addressable at [0, c, k, 0], and the
// optional voice-activity tensor whose first element is the frame's value. Both come from the
// arenas; the runner releases the vad tensor first, then the spectrum.
struct EnhancedFrame {
  Tensor spectrum;
  std::optional<Tensor> vad;
};

// One pairing a network row accepts: models of `model` kind are run by a `runner` runner.
struct Pairing {
  qormodel::metadata::ModelKind model;
  RunnerKind runner;
};

// Whether the row accepts a pairing that is run by `runner`.
template <typename Row>
constexpr bool serves(RunnerKind runner) noexcept {
  for (const Pairing& p : Row::kPairings) {
    if (p.runner == runner) return true;
  }
  return false;
}

// What every network row derives from: the storage owns its network through this base. The
// work a runner kind drives is not here but in the concepts below, which the runner kinds
// require of the row class they are made for; a row that lists a pairing without doing that
// kind's work fails to compile where its runner is made.
class Network {
 public:
  Network() = default;
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;
  virtual ~Network() = default;
};

// Every network zeroes the recurrent states it keeps, in place (nothing when it keeps none).
template <typename Net>
concept Resettable = requires(Net& net) {
  { net.reset_state() }
  noexcept;
};

// Enhancement kinds: one pass over the history view [1, 2, F, T]; `embedding` is the
// target-speaker runner's stored embedding (null otherwise).
template <typename Net>
concept Enhances = Resettable<Net> &&
    requires(Net& net, ArenaSet& arenas, const Tensor& history, const Tensor* embedding) {
  { net.enhance(arenas, history, embedding) }
  noexcept->std::same_as<EnhancedFrame>;
};

// Target-speaker enhancement also states the embedding size D it accepts ([1, D]), 0 when
// the network takes no speaker embedding.
template <typename Net>
concept EnhancesForSpeaker = Enhances<Net> && requires(const Net& net) {
  { net.embedding_size() }
  noexcept->std::same_as<std::uint64_t>;
};

// Vad: the speech probability of the newest frame of the history view.
template <typename Net>
concept Detects = Resettable<Net> && requires(Net& net, ArenaSet& arenas, const Tensor& history) {
  { net.detect(arenas, history) }
  noexcept->std::same_as<float>;
};

// Analyzer: the whole process over a buffered spectrogram (the network fills the storage's
// history with what it needs).
template <typename Net>
concept Analyses = Resettable<Net> &&
    requires(Net& net, model_storage::ModelStorage& storage, std::uint64_t bins, const Bin* data,
             std::uint64_t count, AnalyzerScores& out) {
  { net.analyze(storage, bins, data, count, out) }
  noexcept->std::same_as<void>;
};

// Enrollment: the embedding of a whole utterance, owned by the caller. The network keeps no
// state.
template <typename Net>
concept Enrolls = requires(Net& net, model_storage::ModelStorage& storage, std::uint64_t bins,
                           const Bin* data, std::uint64_t count) {
  { net.enroll(storage, bins, data, count) }
  noexcept->std::same_as<Tensor>;
};

// The network a runner was built with: its kind and, for every kind but Passthrough, the
// owned network.
class RunnerModel {
 public:
  RunnerModel() noexcept = default;  // Passthrough, no network
  // The kind is the row's own, so the tag and the network cannot disagree.
  template <typename Row>
  explicit RunnerModel(std::unique_ptr<Row> network) noexcept
      : kind_(Row::kKind), network_(std::move(network)) {}

  RunnerModelKind kind() const noexcept { return kind_; }
  Network* network() const noexcept { return network_.get(); }
  // The network as the row class `Row`, when the kind is that row's; else null.
  template <typename Row>
  Row* get() const noexcept {
    return kind_ == Row::kKind ? static_cast<Row*>(network_.get()) : nullptr;
  }

 private:
  RunnerModelKind kind_ = RunnerModelKind::Passthrough;
  std::unique_ptr<Network> network_;
};

}  // namespace model_runner::networks

namespace model_runner {
using networks::RunnerModel;
}
