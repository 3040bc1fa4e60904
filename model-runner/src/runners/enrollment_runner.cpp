#include "model-runner/src/runners/enrollment_runner.h"

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/custom_layers/titanet/titanet.h"

namespace model_runner::runners::enrollment_runner {

using zirvo::custom_layers::titanet::TitaNet;
using zirvo::tensor::Tensor;

std::optional<std::uint64_t> accepted_frames(const model_storage::ModelStorage& storage,
                                             std::uint64_t bins, std::uint64_t count) noexcept {
  if (bins == 0) return std::nullopt;
  const std::uint64_t frames = count / bins;
  // The history holds 2 F N values (at least one, for N = 0).
  const std::uint64_t capacity = storage.history.count() / 2 / bins;
  if (frames == 0 || frames > capacity) return std::nullopt;
  return frames;
}

std::optional<std::string> check_titanet(const networks::NetworkInput& input) {
  const auto* params = input.model.network.titanet();
  if (params == nullptr) return std::string("the network description has no parameter record");
  return TitaNet::check(*params, input.row.bins);
}

RunnerModel build_titanet(const networks::NetworkInput& input) {
  return RunnerModel::own(RunnerModelKind::TitaNet, new TitaNet(*input.model.network.titanet()));
}

Tensor enroll_titanet(void* network, model_storage::ModelStorage& storage, std::uint64_t bins,
                      const Bin* data, std::uint64_t count) noexcept {
  const auto frames = accepted_frames(storage, bins, count);
  if (!frames) {
    zirvo::fatal(bins == 0 || count / bins == 0
                     ? "enrollment utterance holds no whole frame"
                     : "enrollment utterance longer than the model's enrollment frames");
  }
  const std::uint64_t t_count = *frames;

  // The utterance lands in the history, laid out as the mel features read it: bin f of frame t
  // at f T + t, real parts first, then imaginary parts.
  float* history = storage.history.floats();
  const std::uint64_t half = bins * t_count;  // within the history, checked above
  for (std::uint64_t t = 0; t < t_count; ++t) {
    const Bin* frame = data + t * bins;
    for (std::uint64_t f = 0; f < bins; ++f) {
      history[f * t_count + t] = frame[f].real();
      history[half + f * t_count + t] = frame[f].imag();
    }
  }
  const auto& titanet = *static_cast<const TitaNet*>(network);
  return titanet.forward(*storage.arenas, history, storage.history.count(), bins, t_count);
}

}  // namespace model_runner::runners::enrollment_runner
