#pragma once
// The network interface a runner drives, and the record that owns a runner's network.
//
// Every network the factory can build is one small class deriving from `Network`, in its own
// file beside this one, and that class is also the network's row: its name, its kind in both
// numberings, the runner kinds it serves for which model kinds, the frames it reads, the check
// of its stored records and its construction (networks.h lists the rows and explains them).
// Each class overrides only the operations of the runner kinds it serves; the others stop the
// program, which the factory's pairing never lets happen. The row classes are `final`, so a
// runner built for one calls it directly, with no indirect call per frame.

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

class Network {
 public:
  Network() = default;
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;
  virtual ~Network() = default;

  // Enhancement kinds: one pass over the history view [1, 2, F, T]; `embedding` is the
  // target-speaker runner's stored embedding (null otherwise).
  virtual EnhancedFrame enhance(ArenaSet& arenas, const Tensor& history,
                                const Tensor* embedding) noexcept;
  // Vad: the speech probability of the newest frame of the history view.
  virtual float detect(ArenaSet& arenas, const Tensor& history) noexcept;
  // Analyzer: the whole process over a buffered spectrogram (the network fills the storage's
  // history with what it needs).
  virtual void analyze(model_storage::ModelStorage& storage, std::uint64_t bins, const Bin* data,
                       std::uint64_t count, AnalyzerScores& out) noexcept;
  // Enrollment: the embedding of a whole utterance, owned by the caller.
  virtual Tensor enroll(model_storage::ModelStorage& storage, std::uint64_t bins, const Bin* data,
                        std::uint64_t count) noexcept;
  // Zeroes every recurrent state the network keeps, in place (nothing when it keeps none).
  virtual void reset_state() noexcept {}
  // The embedding size D a target-speaker runner accepts ([1, D]), 0 when the network takes
  // no speaker embedding.
  virtual std::uint64_t embedding_size() const noexcept { return 0; }
};

// The network a runner was built with: its kind and, for every kind but Passthrough, the
// owned network.
class RunnerModel {
 public:
  RunnerModel() noexcept = default;  // Passthrough, no network
  RunnerModel(RunnerModelKind kind, std::unique_ptr<Network> network) noexcept
      : kind_(kind), network_(std::move(network)) {}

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
