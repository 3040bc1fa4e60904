#pragma once
// The factory's row for the speech-enhancement network (Dfn): its check, its constructor and
// the per-hop, reset and embedding-size hooks of the enhancement and target-speaker runners.

#include "model-runner/src/networks.h"

namespace model_runner::networks {

NetworkEntry dfn_entry() noexcept;

}  // namespace model_runner::networks
