/*
 * Translates the parameter record of a model file into the config and weights records the layers
 * take, and uses that pair to check a network and to build one. Both paths go through the same two
 * converters, so a setting added to one of them reaches the check and the constructor alike. The
 * analysis pass is left to the shared template.
 */
#include "model-runner/src/networks/audio_insight_crnn.h"

#include "model-runner/src/networks/analysis_records.h"

namespace model_runner::networks {

namespace {

namespace crnn = zirvo::custom_layers::audio_insight_crnn::audio_insight_crnn;
using Params = AudioInsightCrnnNetwork::Params;

crnn::AudioInsightCrnnConfig config_of(const Params& p) {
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

// The result holds addresses inside the parameter record and copies no weights, so the record must
// outlive every use of it.
crnn::AudioInsightCrnnWeights weights_of(const Params& p) {
  crnn::AudioInsightCrnnWeights w;
  // Convolution i and normalisation i come from the same block, so the record needs at least
  // kConvBlocks blocks.
  for (std::size_t i = 0; i < crnn::kConvBlocks; ++i) {
    w.convs[i] = &p.conv_blocks[i].conv;
    w.norms[i] = &p.conv_blocks[i].norm;
  }
  w.gru = &p.gru;
  w.head1 = &p.head1;
  w.head2 = &p.head2;
  return w;
}

}  // namespace

std::optional<std::string> AudioInsightCrnnNetwork::check(const Params& params,
                                                          std::uint64_t bins, std::uint64_t) {
  const auto config = config_of(params);
  const auto weights = weights_of(params);
  // The records are judged before any layer is constructed, because the constructor may stop on a
  // record this test refuses.
  if (auto problem = Layers::check_records(config, weights)) {
    return analysis::refusal(kName, *problem);
  }
  // This network exists for the shape check and is dropped on return; the one that runs is built
  // separately by the constructor.
  const Layers network(config, weights);
  if (auto problem = network.check_shapes(bins, analysis::kMaxTensorElements)) {
    return analysis::refusal(kName, *problem);
  }
  return std::nullopt;
}

AudioInsightCrnnNetwork::AudioInsightCrnnNetwork(const Params& params) noexcept
    : layers_(config_of(params), weights_of(params)) {}

void AudioInsightCrnnNetwork::analyze(model_storage::ModelStorage& storage, std::uint64_t bins,
                                      const Bin* data, std::uint64_t count,
                                      AnalyzerScores& out) noexcept {
  analysis::analyze(layers_, storage, bins, data, count, out);
}

}  // namespace model_runner::networks
