/*
 * Fills a zeroed vector with a cosine-sum window, fixing the offset and the cosine divisor first
 * and then evaluating the chosen formula point by point.
 */
#include "core/qor-dsp/src/window.h"

#include <cmath>

#include "zirvo/src/base/fatal.h"

namespace qor_dsp::stft {

std::vector<float> window(std::size_t fft_size, std::size_t window_size, WindowKind kind,
                          bool symmetric) {
  zirvo::check(window_size >= 1 && window_size <= fft_size, "window_size must be in [1, fft_size]");
  std::vector<float> out(fft_size, 0.0f);
  const std::size_t offset = (fft_size - window_size) / 2;
  // Handled apart because the symmetric divisor would be 0 and the single point would become NaN.
  if (window_size == 1) {
    out[offset] = 1.0f;
    return out;
  }
  // Every step in float, in this order, so the values match bit for bit across builds.
  const float denominator = static_cast<float>(symmetric ? window_size - 1 : window_size);
  constexpr float kTwoPi = 6.2831855f;
  for (std::size_t k = 0; k < window_size; ++k) {
    // For five Hann points, the symmetric form ends at a full turn with a value near 0; the other
    // form stops at 4/5 of a turn, near 0.345.
    const float a = (static_cast<float>(k) * kTwoPi) / denominator;
    float w = 0.0f;
    switch (kind) {
      case WindowKind::Hann: w = 0.5f - 0.5f * std::cos(a); break;
      case WindowKind::Hamming: w = 0.54f - 0.46f * std::cos(a); break;
      case WindowKind::Blackman: {
        const float first = 0.42f - 0.5f * std::cos(a);
        w = first + 0.08f * std::cos(a + a);
        break;
      }
    }
    out[offset + k] = w;
  }
  return out;
}

}  // namespace qor_dsp::stft
