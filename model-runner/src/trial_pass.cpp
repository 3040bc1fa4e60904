#include "model-runner/src/trial_pass.h"

#include <string>

#include "model-runner/src/runners/runner_records.h"
#include "zirvo/src/arena/arena_overflow.h"

namespace model_runner::trial {

std::optional<Refusal> run_trial_pass(ModelRunner& runner) noexcept {
  runners::Stored& stored = runners::stored_of(runner);
  model_storage::ModelStorage& storage = stored.stored();
  zirvo::arena::ArenaOverflow overflow;
  storage.arenas->set_overflow(&overflow);
  stored.forward_zeros();
  // The history and the kept recurrent states go back to zero (the states stay allocated):
  // the analyzer's reset leaves its buffer to the next call, so the history is cleared here.
  storage.clear_history();
  runner.reset();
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
