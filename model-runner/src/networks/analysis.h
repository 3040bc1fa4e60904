#pragma once
// The two analysis networks, AudioInsightCrnn and ObservabilityUnet, as the analyzer runner
// drives them, and their rows in the network table. Both read up to the maximum frames of the
// Analysis metadata and run the same pass: the buffered spectrogram becomes magnitudes in the
// runner's history, the network runs once over them, and its two heads give the ten values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model-runner/src/networks/network.h"
#include "zirvo/src/custom_layers/audio_insight_crnn/audio_insight_crnn.h"
#include "zirvo/src/custom_layers/observability_unet/observability_unet.h"

namespace model_runner::networks {

// What the two rows share; `Layers` is the network's own class.
template <typename Layers>
class AnalysisNetwork : public Network {
 public:
  static constexpr std::array kPairings = {
      Pairing{qormodel::metadata::ModelKind::Analysis, RunnerKind::Analyzer}};

  // T: the maximum frames of the Analysis metadata.
  template <typename Params>
  static std::uint64_t frames(const ModelDescription& model, const Params&) noexcept {
    return model.metadata.max_frames().value_or(0);
  }

  void analyze(model_storage::ModelStorage& storage, std::uint64_t bins, const Bin* data,
               std::uint64_t count, AnalyzerScores& out) noexcept;
  // Zeroes the recurrent states the layers keep (nothing when they keep none).
  void reset_state() noexcept {
    if constexpr (requires { layers_.reset_state(); }) layers_.reset_state();
  }

 protected:
  template <typename Params>
  explicit AnalysisNetwork(const Params& params) noexcept : layers_(params) {}

  // The reason `name`'s records or shapes cannot be run over `bins` bins and up to `frames`
  // frames, through the layers' own two checks.
  template <typename Params>
  static std::optional<std::string> check_network(std::string_view name, const Params& params,
                                                  std::uint64_t bins, std::uint64_t frames) {
    if (auto problem = Layers::check_records(params)) return refusal(name, *problem);
    const Layers network(params);
    if (auto problem = network.check_shapes(bins, frames, max_tensor_elements())) {
      return refusal(name, *problem);
    }
    return std::nullopt;
  }

  // No single working tensor can be larger than the largest arena block a runner may own.
  static std::uint64_t max_tensor_elements() noexcept;

  Layers layers_;

 private:
  static std::optional<std::string> refusal(std::string_view name, const std::string& problem) {
    return std::string(name) + ": " + problem;
  }
};

class AudioInsightCrnnNetwork final
    : public AnalysisNetwork<
          zirvo::custom_layers::audio_insight_crnn::audio_insight_crnn::AudioInsightCrnn> {
 public:
  using Params = qormodel::network::AudioInsightCrnnParams;

  static constexpr RunnerModelKind kKind = RunnerModelKind::AudioInsightCrnn;
  static constexpr std::string_view kName = "AudioInsightCrnn";
  static constexpr qormodel::network::NetworkKind kFileKind =
      qormodel::network::NetworkKind::AudioInsightCrnn;

  static std::optional<std::string> check(const Params& params, std::uint64_t bins,
                                          std::uint64_t frames);

  explicit AudioInsightCrnnNetwork(const Params& params) noexcept;
};

// It keeps no state.
class ObservabilityUnetNetwork final
    : public AnalysisNetwork<
          zirvo::custom_layers::observability_unet::observability_unet::ObservabilityUnet> {
 public:
  using Params = qormodel::network::ObservabilityUnetParams;

  static constexpr RunnerModelKind kKind = RunnerModelKind::ObservabilityUnet;
  static constexpr std::string_view kName = "ObservabilityUnet";
  static constexpr qormodel::network::NetworkKind kFileKind =
      qormodel::network::NetworkKind::ObservabilityUnet;

  static std::optional<std::string> check(const Params& params, std::uint64_t bins,
                                          std::uint64_t frames);

  explicit ObservabilityUnetNetwork(const Params& params) noexcept;
};

}  // namespace model_runner::networks
