#pragma once
// The factory's row for the dedicated voice-activity network (DfnVad): its check, its
// constructor and the per-hop and reset hooks of the VAD runner.

#include "model-runner/src/networks.h"

namespace model_runner::networks {

NetworkEntry dfn_vad_entry() noexcept;

}  // namespace model_runner::networks
