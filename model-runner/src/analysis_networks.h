#pragma once
// The rows of the two analysis networks in the network table: AudioInsightCrnn and
// ObservabilityUnet, both run by the analyzer runner.

#include "model-runner/src/networks.h"

namespace model_runner::networks {

NetworkEntry audio_insight_crnn_entry() noexcept;
NetworkEntry observability_unet_entry() noexcept;

}  // namespace model_runner::networks
