/*
 * Turns a stored parameter record into the config and weight pointers the layers take, then
 * checks, builds and runs them. The check and the constructor share the same two converters, so
 * the network that was checked and the one that is built read the record alike.
 */
#include "model-runner/src/networks/observability_unet.h"

#include "model-runner/src/networks/analysis_records.h"

namespace model_runner::networks {

namespace {

namespace unet = zirvo::custom_layers::observability_unet::observability_unet;
using Params = ObservabilityUnetNetwork::Params;

unet::ObservabilityUnetConfig config_of(const Params& p) {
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

unet::ObservabilityUnetWeights weights_of(const Params& p) {
  unet::ObservabilityUnetWeights w;
  for (std::size_t i = 0; i < unet::kStageSlots; ++i) {
    // A stage the record does not hold becomes a null pointer, so its slot keeps its index and
    // later stages do not move up.
    w.stages[i] = p.stages[i] ? &*p.stages[i] : nullptr;
  }
  // These are addresses inside the record, so the result is usable only while the record stays
  // alive and in place.
  w.bottleneck = &p.bottleneck;
  w.freq_proj = &p.freq_proj;
  w.head1 = &p.head1;
  w.head2 = &p.head2;
  return w;
}

}  // namespace

std::optional<std::string> ObservabilityUnetNetwork::check(const Params& params,
                                                           std::uint64_t bins,
                                                           std::uint64_t frames) {
  const auto config = config_of(params);
  const auto weights = weights_of(params);
  // The records come first because the shape check needs a constructed network, and the
  // constructor should see only records that passed.
  if (auto problem = Layers::check_records(config, weights)) {
    return analysis::refusal(kName, *problem);
  }
  // A temporary network, made to answer the shape question and destroyed on return.
  const Layers network(config, weights);
  if (auto problem = network.check_shapes(bins, frames, analysis::kMaxTensorElements)) {
    return analysis::refusal(kName, *problem);
  }
  return std::nullopt;
}

ObservabilityUnetNetwork::ObservabilityUnetNetwork(const Params& params) noexcept
    : layers_(config_of(params), weights_of(params)) {}

void ObservabilityUnetNetwork::analyze(model_storage::ModelStorage& storage, std::uint64_t bins,
                                       const Bin* data, std::uint64_t count,
                                       AnalyzerScores& out) noexcept {
  analysis::analyze(layers_, storage, bins, data, count, out);
}

}  // namespace model_runner::networks
