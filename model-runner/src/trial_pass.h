#pragma once
// The creation-time pass that shows whether a model's memory plan holds one forward pass of
// its network: the runner's own pass over an input of zeros runs while its arenas report
// exhaustion as a value instead of stopping, and the runner is then reset.

#include <optional>

#include "model-runner/src/refusal.h"
#include "model-runner/src/runner.h"

namespace model_runner::trial {

// Nothing when the pass fit in the plan (the runner is reset and ready). Otherwise the reason,
// and the runner has been released: whatever the pass kept (recurrent states) may live in
// memory that exists only for the pass.
std::optional<Refusal> run_trial_pass(ModelRunner& runner) noexcept;

}  // namespace model_runner::trial
