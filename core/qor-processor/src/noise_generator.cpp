/*
 * Uses one recurrence both to calibrate and to produce the noise: configure measures the RMS of
 * step at unit gain, derives the gain from it and rewinds the state, so add starts at the head of
 * the sequence just measured. Until configure has run, the buffer is empty and add hands its input
 * straight back.
 */
#include "core/qor-processor/src/noise_generator.h"

#include <algorithm>
#include <cmath>

namespace qor_processor::noise {

namespace {
constexpr float kTwoToMinus32 = 2.3283064e-10f;
constexpr float kMinus65Dbfs = 0.0005623413f;  // 10^(-65/20)
}  // namespace

float NoiseGenerator::step() noexcept {
  std::uint32_t s = state_;
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  state_ = s;
  const float u = (static_cast<float>(s) * kTwoToMinus32) * 2.0f - 1.0f;
  const float driven = u * (1.0f - coefficient_);
  filter_ = driven + filter_ * coefficient_;
  return filter_;
}

void NoiseGenerator::configure(std::uint32_t sample_rate, std::size_t hop) {
  // At 48000 Hz the exponent is 1/3, giving about 0.99666.
  coefficient_ = static_cast<float>(std::pow(0.99, 16000.0 / static_cast<double>(sample_rate)));

  state_ = kSeed;
  filter_ = 0.0f;
  double sum = 0.0;
  for (std::size_t i = 0; i < kCalibrationSteps; ++i) {
    const double y = static_cast<double>(step());
    sum += y * y;
  }
  // The root is 1 / RMS: a measured RMS of 0.05 gives a factor of 20 and a gain near 0.0112.
  gain_ =
      static_cast<float>(std::sqrt(static_cast<double>(kCalibrationSteps) / sum)) * kMinus65Dbfs;

  state_ = kSeed;
  filter_ = 0.0f;
  buffer_.assign(hop, 0.0f);
}

std::span<const float> NoiseGenerator::add(std::span<const float> input) noexcept {
  if (input.size() > buffer_.size()) return input;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const float y = step();
    buffer_[i] = gain_ * y + input[i];
  }
  return std::span<const float>(buffer_).first(input.size());
}

void NoiseGenerator::reset() noexcept {
  std::fill(buffer_.begin(), buffer_.end(), 0.0f);
  state_ = kSeed;
  filter_ = 0.0f;
}

}  // namespace qor_processor::noise
