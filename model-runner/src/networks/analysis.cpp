/*
 * Turns a buffered spectrogram into analyzer scores in one pass shared by both analysis networks,
 * and gives each network a concrete check and constructor over the shared template. The magnitude
 * view is made first, the layers run over it with the storage's arenas, and the two head outputs
 * are then read into the caller's scores. The pass itself resets no recurrent state, which is a
 * separate call.
 */
#include "model-runner/src/networks/analysis.h"

#include "model-runner/src/model_storage.h"
#include "model-runner/src/runners/analyzer_runner.h"

namespace model_runner::networks {

template <typename Layers>
std::uint64_t AnalysisNetwork<Layers>::max_tensor_elements() noexcept {
  // The limit is in bytes and a float takes four, so 2^30 bytes allow 268,435,456 elements.
  return model_storage::kMaxArenaBlockBytes / 4;
}

template <typename Layers>
void AnalysisNetwork<Layers>::analyze(model_storage::ModelStorage& storage, std::uint64_t bins,
                                      const Bin* data, std::uint64_t count,
                                      AnalyzerScores& out) noexcept {
  const Tensor x = runners::analyzer_runner::magnitude_view(storage, bins, data, count);
  runners::analyzer_runner::HeadOutputs heads = layers_.forward(*storage.arenas, x);
  runners::analyzer_runner::take_scores(heads, out);
}

// The member bodies above are visible in this source file alone, so a layer type without an
// instantiation here would fail to link where its analyze is used.
template class AnalysisNetwork<
    zirvo::custom_layers::audio_insight_crnn::audio_insight_crnn::AudioInsightCrnn>;
template class AnalysisNetwork<
    zirvo::custom_layers::observability_unet::observability_unet::ObservabilityUnet>;

std::optional<std::string> AudioInsightCrnnNetwork::check(const Params& params, std::uint64_t bins,
                                                          std::uint64_t frames) {
  return check_network(kName, params, bins, frames);
}

AudioInsightCrnnNetwork::AudioInsightCrnnNetwork(const Params& params) noexcept
    : AnalysisNetwork(params) {}

std::optional<std::string> ObservabilityUnetNetwork::check(const Params& params, std::uint64_t bins,
                                                           std::uint64_t frames) {
  return check_network(kName, params, bins, frames);
}

ObservabilityUnetNetwork::ObservabilityUnetNetwork(const Params& params) noexcept
    : AnalysisNetwork(params) {}

}  // namespace model_runner::networks
