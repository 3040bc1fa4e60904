#pragma once
// The creation-time pass that shows whether a model's memory plan holds one forward pass of
// its network: the runner processes one input of zeros while its arenas report exhaustion as
// a value instead of stopping, and is then reset.

#include <optional>

#include "model-runner/src/create_runner.h"
#include "model-runner/src/refusal.h"
#include "model-runner/src/runner.h"

namespace model_runner::trial {

// Nothing when the pass fit in the plan; otherwise the reason. The runner is reset either way
// and, on a refusal, must be released before anything else is done with it.
std::optional<Refusal> run_trial_pass(ModelRunner& runner, const DispatchRow& row) noexcept;

}  // namespace model_runner::trial
