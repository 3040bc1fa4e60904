/*
 * Ties the layers of one analysis network to the analyzer runner: compile-time constants say which
 * file records and runner it matches, static functions size and check it before it exists, and the
 * object then holds the layers. The order is frames, then check with the resulting size, then
 * construction, then analyze. Recurrent state lives in the layers and carries over between passes
 * until it is reset.
 */
#pragma once
// The AudioInsightCrnn analysis network as the analyzer runner drives it, and its row in the
// network table.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model-runner/src/networks/network.h"
#include "zirvo/src/custom_layers/audio_insight_crnn/audio_insight_crnn.h"

namespace model_runner::networks {

class AudioInsightCrnnNetwork final : public Network {
 public:
  using Layers = zirvo::custom_layers::audio_insight_crnn::audio_insight_crnn::AudioInsightCrnn;
  using Params = qormodel::network::AudioInsightCrnnParams;

  static constexpr RunnerModelKind kKind = RunnerModelKind::AudioInsightCrnn;
  static constexpr std::string_view kName = "AudioInsightCrnn";
  static constexpr qormodel::network::NetworkKind kFileKind =
      qormodel::network::NetworkKind::AudioInsightCrnn;
  static constexpr std::array kPairings = {
      Pairing{qormodel::metadata::ModelKind::Analysis, RunnerKind::Analyzer}};

  // T: the maximum frames of the Analysis metadata.
  static std::uint64_t frames(const ModelDescription& model, const Params&) noexcept {
    // Metadata without a maximum gives T = 0 rather than an error here, so a caller must be ready
    // for zero frames.
    return model.metadata.max_frames().value_or(0);
  }
  static std::optional<std::string> check(const Params& params, std::uint64_t bins,
                                          std::uint64_t frames);

  explicit AudioInsightCrnnNetwork(const Params& params) noexcept;

  void analyze(model_storage::ModelStorage& storage, std::uint64_t bins, const Bin* data,
               std::uint64_t count, AnalyzerScores& out) noexcept override;
  // This clears the layers' state and leaves the magnitudes in the storage's history as they are.
  void reset_state() noexcept override { layers_.reset_state(); }

 private:
  Layers layers_;
};

}  // namespace model_runner::networks
