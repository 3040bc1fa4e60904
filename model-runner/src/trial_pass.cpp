#include "model-runner/src/trial_pass.h"

namespace model_runner::trial {

std::optional<Refusal> run_trial_pass(ModelRunner& runner, const DispatchRow&) noexcept {
  runner.reset();
  return std::nullopt;
}

}  // namespace model_runner::trial
