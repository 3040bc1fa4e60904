/*
 * Turns one utterance's complex spectrum into log-mel features with roughly zero mean and unit
 * deviation per mel row. The data goes from power values through the filterbank product and a
 * guarded logarithm to the row statistics. Both intermediate matrices come from the stack arena
 * and are released here, while the result comes from the heap arena and passes to the caller.
 */
#include "zirvo/src/custom_layers/titanet/mel_features.h"

#include <cmath>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/matmul/matmul.h"
#include "zirvo/src/tensor/ops/view.h"

namespace zirvo::custom_layers::titanet::mel_features {

using tensor::Tensor;

Tensor compute(arena::ArenaSet& arenas, const Tensor& filterbank, const float* spectrum,
               uint64_t spectrum_len, uint64_t bins, uint64_t frames) noexcept {
  check(frames >= 1, "mel features need at least one frame");
  const uint64_t half = mul_or_stop(bins, frames);
  // The highest index the power loop reads: 257 bins by 100 frames give half = 25700 and a last
  // index of 51399.
  check_index(mul_or_stop(half, 2) - 1, spectrum_len);

  // Power spectrum [F, T].
  Tensor power = arenas.stack.alloc_2d(bins, frames);
  const float* re = spectrum;
  const float* im = spectrum + half;
  for (uint64_t i = 0; i < half; ++i) {
    // Taking the root and squaring it again rounds twice, so shortening this to re * re + im * im
    // can change the last bits of the features.
    const float magnitude = std::sqrt(im[i] * im[i] + re[i] * re[i]);
    power.data[i] = magnitude * magnitude;
  }

  // The filterbank's first slice as [M, F].
  tensor::check_rank(filterbank.rank);
  if (filterbank.rank < 3) fatal_index(2, filterbank.rank);
  // Extents sit right-aligned in four slots, so lowering the rank drops the leading 1 and leaves M
  // in shape[2] and F in shape[3].
  Tensor matrix = tensor::ops::view::slice_view(filterbank, {{0, 1}, {}, {}});
  matrix.rank = 2;
  const uint64_t mels = matrix.shape[2];

  Tensor mel = arenas.stack.alloc_2d(mels, frames);
  tensor::ops::matmul::matmul(matrix, power.view(), mel);
  power.release();
  // Multiplying log10 by ln 10 gives the natural logarithm. The guard keeps an empty mel bin
  // finite, at about -16.64.
  for (uint64_t i = 0; i < mel.len; ++i) mel.data[i] = std::log10(mel.data[i] + kLogGuard) * kLn10;

  Tensor out = arenas.heap.alloc_tensor({1, mels, frames});
  const float count = static_cast<float>(frames);
  for (uint64_t m = 0; m < mels; ++m) {
    const float* v = mel.data + m * frames;
    float* o = out.data + m * frames;
    // The general path would divide by frames - 1 = 0 here and fill the row with NaN.
    if (frames == 1) {
      // No spread to measure: the deviation from the mean, over the guard alone.
      const float mean = (0.0f + v[0]) / 1.0f;
      o[0] = (v[0] - mean) / kStdGuard;
      continue;
    }
    float sum = 0.0f;
    for (uint64_t t = 0; t < frames; ++t) sum += v[t];
    const float mean = sum / count;
    float squares = 0.0f;
    for (uint64_t t = 0; t < frames; ++t) {
      const float d = v[t] - mean;
      squares += d * d;
    }
    // For the row 1, 2, 3 the mean is 2, squares is 2 and the deviation 1.00001, giving about -1,
    // 0, 1. The guard also keeps the divisor above zero for a constant row.
    const float std_dev = std::sqrt(squares / static_cast<float>(frames - 1)) + kStdGuard;
    for (uint64_t t = 0; t < frames; ++t) o[t] = (v[t] - mean) / std_dev;
  }
  mel.release();
  return out;
}

}  // namespace zirvo::custom_layers::titanet::mel_features
