#pragma once
// What the two analysis rows share: the refusal format, the largest working tensor, and the
// analyzer's magnitudes-in, ten-values-out pass around a network's forward.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model-runner/src/model_storage.h"
#include "model-runner/src/runners/analyzer_runner.h"

namespace model_runner::networks::analysis {

// No single working tensor can be larger than the largest arena block a runner may own.
inline constexpr std::uint64_t kMaxTensorElements = model_storage::kMaxArenaBlockBytes / 4;

inline std::optional<std::string> refusal(std::string_view network, const std::string& problem) {
  return std::string(network) + ": " + problem;
}

// Magnitudes of the buffered spectrogram into the history, one forward pass over them, and
// the ten raw values from its two heads.
template <typename Layers>
void analyze(Layers& layers, model_storage::ModelStorage& storage, std::uint64_t bins,
             const Bin* data, std::uint64_t count, AnalyzerScores& out) noexcept {
  const zirvo::tensor::Tensor x =
      runners::analyzer_runner::magnitude_view(storage, bins, data, count);
  runners::analyzer_runner::HeadOutputs heads = layers.forward(*storage.arenas, x);
  runners::analyzer_runner::take_scores(heads, out);
}

}  // namespace model_runner::networks::analysis
