#pragma once
// The factory's row for the FastEnhancer: its check, its constructor and the per-hop and
// reset hooks of the enhancement runner (it has no voice-activity output).

#include "model-runner/src/networks.h"

namespace model_runner::networks {

NetworkEntry fast_enhancer_entry() noexcept;

}  // namespace model_runner::networks
