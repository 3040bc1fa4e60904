/*
 * Turns buffered bins into the network's input and the network's two heads into scores. The
 * magnitudes go into the storage's history, and the tensor handed on only borrows that memory, so
 * it must be used before the history is written again.
 */
#include "model-runner/src/runners/analyzer_runner.h"

#include <cmath>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"

namespace model_runner::runners::analyzer_runner {

using zirvo::tensor::Tensor;

Tensor magnitude_view(ModelStorage& storage, std::uint64_t bins, const Bin* data,
                      std::uint64_t count) noexcept {
  if (bins == 0) zirvo::fatal("attempt to divide by zero");
  // With 17 bins and a count of 40 this gives 2 frames and a total of 34; the last 6 bins are
  // never read.
  const std::uint64_t frames = count / bins;
  const std::uint64_t total = frames * bins;  // at most count: cannot wrap
  const auto history = storage.history_values();
  if (total > history.size()) {
    zirvo::fatal_format("range end index %llu out of range for slice of length %llu",
                        static_cast<unsigned long long>(total),
                        static_cast<unsigned long long>(history.size()));
  }
  for (std::uint64_t i = 0; i < total; ++i) {
    const float re = data[i].real();
    const float im = data[i].imag();
    history[i] = std::sqrt(re * re + im * im);
  }
  return Tensor::borrowed_contiguous(history.data(), {1, 1, frames, bins});
}

void take_scores(HeadOutputs& heads, AnalyzerScores& out) noexcept {
  Tensor& y1 = heads.head1;
  Tensor& y2 = heads.head2;
  for (std::uint64_t i = 0; i < 3; ++i) {
    zirvo::check_index(i, y1.len);
    out.values[i] = y1.data[i];
  }
  for (std::uint64_t i = 0; i < 7; ++i) {
    zirvo::check_index(i, y2.len);
    // Head 2's values 0 to 6 land in slots 3 to 9, behind head 1's three.
    out.values[3 + i] = y2.data[i];
  }
  y2.release();
  y1.release();
}

}  // namespace model_runner::runners::analyzer_runner
