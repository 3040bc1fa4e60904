#include "model-runner/src/runners/enrollment_runner.h"

namespace model_runner::runners::enrollment_runner {

std::optional<std::uint64_t> accepted_frames(const model_storage::ModelStorage& storage,
                                             std::uint64_t bins, std::uint64_t count) noexcept {
  if (bins == 0) return std::nullopt;
  const std::uint64_t frames = count / bins;
  // The history holds 2 F N values (at least one, for N = 0).
  const std::uint64_t capacity = storage.history.count() / 2 / bins;
  if (frames == 0 || frames > capacity) return std::nullopt;
  return frames;
}

}  // namespace model_runner::runners::enrollment_runner
