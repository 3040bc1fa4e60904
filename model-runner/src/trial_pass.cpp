#include "model-runner/src/trial_pass.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "model-runner/src/networks/network.h"
#include "model-runner/src/runners/runner_records.h"
#include "zirvo/src/arena/arena_overflow.h"
#include "zirvo/src/base/fatal.h"

namespace model_runner::trial {

namespace {

using zirvo::tensor::Tensor;

// Zeroed bins for the analysis and enrollment inputs. calloc hands out untouched zero pages,
// so a long buffered input costs address space rather than memory.
struct ZeroBins {
  explicit ZeroBins(std::uint64_t count)
      : data(static_cast<Bin*>(std::calloc(count == 0 ? 1 : count, sizeof(Bin)))) {
    zirvo::check(data != nullptr, "aligned allocation failed: OutOfMemory");
  }
  ~ZeroBins() { std::free(data); }
  ZeroBins(const ZeroBins&) = delete;
  ZeroBins& operator=(const ZeroBins&) = delete;
  Bin* data;
};

// One forward pass of the runner's network over zeros, its outputs released. The history is
// zero already (the runner is fresh).
void forward_once(networks::Network& network, model_storage::ModelStorage& storage,
                  const DispatchRow& row) noexcept {
  switch (row.kind) {
    case RunnerKind::Enhancement:
    case RunnerKind::TseEnhancement: {
      // A target-speaker network runs its conditioning too, as it will once an embedding is
      // set, so the pass takes the larger of the two footprints.
      std::optional<Tensor> embedding;
      if (row.kind == RunnerKind::TseEnhancement) {
        const std::uint64_t d = network.embedding_size();
        if (d != 0) embedding = Tensor::zeros({1, d});
      }
      const Tensor history = storage.history_view(row.bins, row.frames);
      networks::EnhancedFrame out =
          network.enhance(*storage.arenas, history, embedding ? &*embedding : nullptr);
      if (out.vad) out.vad->release();
      out.spectrum.release();
      return;
    }
    case RunnerKind::Vad: {
      const Tensor history = storage.history_view(row.bins, row.frames);
      (void)network.detect(*storage.arenas, history);
      return;
    }
    case RunnerKind::Analyzer: {
      ZeroBins input(row.bins * row.frames);  // within the history cap, checked at dispatch
      AnalyzerScores scores;
      network.analyze(storage, row.bins, input.data, row.bins * row.frames, scores);
      return;
    }
    case RunnerKind::Enrollment: {
      ZeroBins input(row.bins * row.frames);
      Tensor embedding = network.enroll(storage, row.bins, input.data, row.bins * row.frames);
      embedding.release();
      return;
    }
  }
}

}  // namespace

std::optional<Refusal> run_trial_pass(ModelRunner& runner, const DispatchRow& row) noexcept {
  model_storage::ModelStorage& storage = runners::storage_of(runner);
  networks::Network* network = storage.model.network();
  if (network == nullptr) return std::nullopt;  // Passthrough: nothing runs per frame
  zirvo::arena::ArenaOverflow overflow;
  storage.arenas->set_overflow(&overflow);
  forward_once(*network, storage, row);
  // What every kind's reset does: the history and the kept recurrent states go back to zero
  // (the states stay allocated).
  storage.clear_history();
  network->reset_state();
  if (overflow.exhausted()) {
    // Kept states may sit in overflow memory: the runner goes while it is still attached.
    runner.release();
    return Refusal::owned("memory plan too small for one forward pass: the " +
                          std::string(overflow.first_arena()) + " arena ran out");
  }
  storage.arenas->set_overflow(nullptr);
  return std::nullopt;
}

}  // namespace model_runner::trial
