#include "model-runner/src/networks/analysis.h"

#include "model-runner/src/model_storage.h"
#include "model-runner/src/runners/analyzer_runner.h"

namespace model_runner::networks {

namespace {

namespace crnn = zirvo::custom_layers::audio_insight_crnn::audio_insight_crnn;
namespace unet = zirvo::custom_layers::observability_unet::observability_unet;

crnn::AudioInsightCrnnConfig config_of(const AudioInsightCrnnNetwork::Params& p) {
  crnn::AudioInsightCrnnConfig c;
  c.segment_length = p.segment_length;
  c.segment_hop = p.segment_hop;
  c.block_channels = p.block_channels;
  c.conv_kernel = p.conv_kernel;
  c.pool_sizes = p.pool_sizes;
  c.gru_layers = p.gru_layers;
  c.gru_hidden_size = p.gru_hidden_size;
  c.head1_outputs = p.head1_outputs;
  c.head2_outputs = p.head2_outputs;
  c.head1_config = p.head1_config;
  c.head2_config = p.head2_config;
  return c;
}

crnn::AudioInsightCrnnWeights weights_of(const AudioInsightCrnnNetwork::Params& p) {
  crnn::AudioInsightCrnnWeights w;
  for (std::size_t i = 0; i < crnn::kConvBlocks; ++i) {
    w.convs[i] = &p.conv_blocks[i].conv;
    w.norms[i] = &p.conv_blocks[i].norm;
  }
  w.gru = &p.gru;
  w.head1 = &p.head1;
  w.head2 = &p.head2;
  return w;
}

unet::ObservabilityUnetConfig config_of(const ObservabilityUnetNetwork::Params& p) {
  unet::ObservabilityUnetConfig c;
  c.fft_size = p.fft_size;
  c.base_channels = p.base_channels;
  c.conv_kernel = p.conv_kernel;
  c.stage_count = p.stage_count;
  c.head1_outputs = p.head1_outputs;
  c.head2_outputs = p.head2_outputs;
  c.head1_config = p.head1_config;
  c.head2_config = p.head2_config;
  return c;
}

unet::ObservabilityUnetWeights weights_of(const ObservabilityUnetNetwork::Params& p) {
  unet::ObservabilityUnetWeights w;
  for (std::size_t i = 0; i < unet::kStageSlots; ++i) {
    w.stages[i] = p.stages[i] ? &*p.stages[i] : nullptr;
  }
  w.bottleneck = &p.bottleneck;
  w.freq_proj = &p.freq_proj;
  w.head1 = &p.head1;
  w.head2 = &p.head2;
  return w;
}

}  // namespace

template <typename Layers>
std::uint64_t AnalysisNetwork<Layers>::max_tensor_elements() noexcept {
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

template class AnalysisNetwork<crnn::AudioInsightCrnn>;
template class AnalysisNetwork<unet::ObservabilityUnet>;

std::optional<std::string> AudioInsightCrnnNetwork::check(const Params& params,
                                                          std::uint64_t bins,
                                                          std::uint64_t frames) {
  return check_network(kName, config_of(params), weights_of(params), [&](const auto& network) {
    return network.check_shapes(bins, frames, max_tensor_elements());
  });
}

AudioInsightCrnnNetwork::AudioInsightCrnnNetwork(const Params& params) noexcept
    : AnalysisNetwork(config_of(params), weights_of(params)) {}

std::optional<std::string> ObservabilityUnetNetwork::check(const Params& params,
                                                           std::uint64_t bins,
                                                           std::uint64_t frames) {
  return check_network(kName, config_of(params), weights_of(params), [&](const auto& network) {
    return network.check_shapes(bins, frames, max_tensor_elements());
  });
}

ObservabilityUnetNetwork::ObservabilityUnetNetwork(const Params& params) noexcept
    : AnalysisNetwork(config_of(params), weights_of(params)) {}

}  // namespace model_runner::networks
