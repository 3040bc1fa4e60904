#pragma once
// The enrollment runner's contract on an utterance.
//
// Enrollment runs outside the audio thread, once per buffered utterance. Its caller's
// contract: the utterance holds between 1 and N whole frames of F bins (N the model's
// enrollment frames); a trailing part shorter than a frame is ignored. An utterance outside
// that range stops the program with a message before anything is touched.

#include <cstdint>
#include <optional>

#include "model-runner/src/model_storage.h"

namespace model_runner::runners::enrollment_runner {

// The whole frames an utterance of `count` bins holds, when the runner accepts it: between 1
// and the frames its history was sized for. Nothing otherwise.
std::optional<std::uint64_t> accepted_frames(const model_storage::ModelStorage& storage,
                                             std::uint64_t bins, std::uint64_t count) noexcept;

}  // namespace model_runner::runners::enrollment_runner
