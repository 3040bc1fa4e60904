#pragma once
// The analyzer runner's side of an analysis: the buffered spectrogram becomes magnitudes in
// the runner's own history buffer, the network runs once over them, and the first 3 values of
// its first head and the first 7 of its second are the ten raw values R0 .. R9.

#include <cstdint>

#include "model-runner/src/model_storage.h"
#include "model-runner/src/runner.h"
#include "zirvo/src/custom_layers/observability_unet/attention_pool.h"
#include "zirvo/src/tensor/tensor.h"

namespace model_runner::runners::analyzer_runner {

using model_storage::ModelStorage;
using zirvo::custom_layers::observability_unet::attention_pool::HeadOutputs;

// Writes sqrtf(re^2 + im^2) of the `count / bins` complete frames of `data` (a trailing
// partial frame is ignored) into the history and returns a borrowed view [1, 1, frames, F] of
// them. Stops with "attempt to divide by zero" for F = 0 and with a slice-range failure when
// the frames do not fit the history (the caller checks the count against the maximum frames).
zirvo::tensor::Tensor magnitude_view(ModelStorage& storage, std::uint64_t bins, const Bin* data,
                                     std::uint64_t count) noexcept;

// R0 .. R2 from head 1 and R3 .. R9 from head 2, in storage order; fewer values is an index
// stop. Releases head 2's tensor, then head 1's.
void take_scores(HeadOutputs& heads, AnalyzerScores& out) noexcept;

}  // namespace model_runner::runners::analyzer_runner
