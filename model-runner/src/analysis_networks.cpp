/*
 * Provides the network table's entries for two analysis networks as sets of plain functions. The
 * check function refuses a model whose records or shapes do not fit, and build relies on that
 * check having passed, since it uses the parameter record without testing for null. Analyze and
 * reset get the network back as an untyped pointer and cast it to the type that build created, so
 * an entry's functions must stay together. Weights are passed as pointers into the parameter
 * record, which therefore has to outlive their use.
 */
#include "model-runner/src/analysis_networks.h"

#include <new>
#include <string>

#include "model-runner/src/model_storage.h"
#include "model-runner/src/runners/analyzer_runner.h"
#include "zirvo/src/custom_layers/audio_insight_crnn/audio_insight_crnn.h"
#include "zirvo/src/custom_layers/observability_unet/observability_unet.h"

namespace model_runner::networks {

namespace {

namespace crnn = zirvo::custom_layers::audio_insight_crnn::audio_insight_crnn;
namespace unet = zirvo::custom_layers::observability_unet::observability_unet;
using model_storage::ModelStorage;
using qormodel::network::AudioInsightCrnnParams;
using qormodel::network::ObservabilityUnetParams;

// No single working tensor can be larger than the largest arena block a runner may own.
constexpr std::uint64_t kMaxTensorElements = model_storage::kMaxArenaBlockBytes / 4;

// Returns an optional that always holds a value, so a check can return it directly; an empty
// optional is how the checks report success.
std::optional<std::string> refusal(const char* network, const std::string& problem) {
  return std::string(network) + ": " + problem;
}

// --- AudioInsightCrnn --------------------------------------------------------------------------

crnn::AudioInsightCrnnConfig crnn_config(const AudioInsightCrnnParams& p) {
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

// Takes addresses inside p and copies no weights, so p must be the record held by the model
// description and never a temporary.
crnn::AudioInsightCrnnWeights crnn_weights(const AudioInsightCrnnParams& p) {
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

// Works from cheap to detailed: the record must exist, then the records must agree with the
// configuration, and only then are shapes derived for this row's bins and frames. The first
// problem found is the one returned.
std::optional<std::string> crnn_check(const NetworkInput& input) {
  const AudioInsightCrnnParams* p = input.model.network.audio_insight_crnn();
  if (p == nullptr) return std::string("AudioInsightCrnn: no parameter record");
  const auto config = crnn_config(*p);
  const auto weights = crnn_weights(*p);
  if (auto problem = crnn::AudioInsightCrnn::check_records(config, weights)) {
    return refusal("AudioInsightCrnn", *problem);
  }
  // This instance serves only the shape check and is dropped on return; crnn_build constructs the
  // one that runs. It is made after check_records so that no network is built from records that
  // failed.
  const crnn::AudioInsightCrnn network(config, weights);
  // The limit counts elements, not bytes: the arena block cap divided by the 4 bytes of a float.
  if (auto problem = network.check_shapes(input.row.bins, input.row.frames, kMaxTensorElements)) {
    return refusal("AudioInsightCrnn", *problem);
  }
  return std::nullopt;
}

// Dereferences the record without a null test, so crnn_check must have accepted the same input
// first. The kind given here has to match the type created, because later calls cast the untyped
// pointer back on that basis.
RunnerModel crnn_build(const NetworkInput& input) {
  const AudioInsightCrnnParams& p = *input.model.network.audio_insight_crnn();
  return RunnerModel::own(RunnerModelKind::AudioInsightCrnn,
                          new crnn::AudioInsightCrnn(crnn_config(p), crnn_weights(p)));
}

// The input is a magnitude view made through the storage, the network runs in the storage's
// arenas, and the scores are taken from the heads into out before returning. Being noexcept, it
// would end the process if anything below threw.
void crnn_analyze(void* network, ModelStorage& storage, std::uint64_t bins, const Bin* data,
                  std::uint64_t count, AnalyzerScores& out) noexcept {
  // Non-const, unlike in unet_analyze: this network has state that crnn_reset clears, so earlier
  // calls can influence later ones.
  auto& n = *static_cast<crnn::AudioInsightCrnn*>(network);
  const zirvo::tensor::Tensor x = runners::analyzer_runner::magnitude_view(storage, bins, data, count);
  runners::analyzer_runner::HeadOutputs heads = n.forward(*storage.arenas, x);
  runners::analyzer_runner::take_scores(heads, out);
}

void crnn_reset(void* network) noexcept {
  static_cast<crnn::AudioInsightCrnn*>(network)->reset_state();
}

// --- ObservabilityUnet -------------------------------------------------------------------------

unet::ObservabilityUnetConfig unet_config(const ObservabilityUnetParams& p) {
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

unet::ObservabilityUnetWeights unet_weights(const ObservabilityUnetParams& p) {
  unet::ObservabilityUnetWeights w;
  // A stage is optional in the record. An absent one becomes a null pointer in the same slot, so
  // the remaining stages keep their positions and check_records can compare them with stage_count.
  for (std::size_t i = 0; i < unet::kStageSlots; ++i) {
    w.stages[i] = p.stages[i] ? &*p.stages[i] : nullptr;
  }
  w.bottleneck = &p.bottleneck;
  w.freq_proj = &p.freq_proj;
  w.head1 = &p.head1;
  w.head2 = &p.head2;
  return w;
}

// Follows the same order as crnn_check, and unet_build depends on it in the same way for a record
// that is not null.
std::optional<std::string> unet_check(const NetworkInput& input) {
  const ObservabilityUnetParams* p = input.model.network.observability_unet();
  if (p == nullptr) return std::string("ObservabilityUnet: no parameter record");
  const auto config = unet_config(*p);
  const auto weights = unet_weights(*p);
  if (auto problem = unet::ObservabilityUnet::check_records(config, weights)) {
    return refusal("ObservabilityUnet", *problem);
  }
  const unet::ObservabilityUnet network(config, weights);
  if (auto problem = network.check_shapes(input.row.bins, input.row.frames, kMaxTensorElements)) {
    return refusal("ObservabilityUnet", *problem);
  }
  return std::nullopt;
}

RunnerModel unet_build(const NetworkInput& input) {
  const ObservabilityUnetParams& p = *input.model.network.observability_unet();
  return RunnerModel::own(RunnerModelKind::ObservabilityUnet,
                          new unet::ObservabilityUnet(unet_config(p), unet_weights(p)));
}

void unet_analyze(void* network, ModelStorage& storage, std::uint64_t bins, const Bin* data,
                  std::uint64_t count, AnalyzerScores& out) noexcept {
  // The const cast makes the compiler enforce that forward is a const member, which fits an entry
  // without a reset function.
  const auto& n = *static_cast<const unet::ObservabilityUnet*>(network);
  const zirvo::tensor::Tensor x = runners::analyzer_runner::magnitude_view(storage, bins, data, count);
  runners::analyzer_runner::HeadOutputs heads = n.forward(*storage.arenas, x);
  runners::analyzer_runner::take_scores(heads, out);
}

}  // namespace

NetworkEntry audio_insight_crnn_entry() noexcept {
  NetworkEntry e;
  e.kind = RunnerModelKind::AudioInsightCrnn;
  e.check = crnn_check;
  e.build = crnn_build;
  e.analyze = crnn_analyze;
  e.reset_state = crnn_reset;
  return e;
}

// Leaves reset_state as NetworkEntry initialises it, because this network is run through a const
// reference and has nothing to clear between streams. If forward ever gains state, a reset
// function must be set here too.
NetworkEntry observability_unet_entry() noexcept {
  NetworkEntry e;
  e.kind = RunnerModelKind::ObservabilityUnet;
  e.check = unet_check;
  e.build = unet_build;
  e.analyze = unet_analyze;
  return e;
}

}  // namespace model_runner::networks
