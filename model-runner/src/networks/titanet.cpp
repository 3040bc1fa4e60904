#include "model-runner/src/networks/titanet.h"

#include "model-runner/src/model_storage.h"
#include "model-runner/src/runners/enrollment_runner.h"
#include "zirvo/src/base/fatal.h"

namespace model_runner::networks {

Tensor TitaNetNetwork::enroll(model_storage::ModelStorage& storage, std::uint64_t bins,
                              const Bin* data, std::uint64_t count) noexcept {
  const auto frames = runners::enrollment_runner::accepted_frames(storage, bins, count);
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
  return layers_.forward(*storage.arenas, history, storage.history.count(), bins, t_count);
}

}  // namespace model_runner::networks
