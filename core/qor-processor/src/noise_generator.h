#pragma once
// Deterministic low-level noise for the analysis path: low-pass filtered white noise at
// -65 dBFS RMS, added to every hop before its analysis so the analysis network never sees
// digital silence or a bare quantisation floor. Reseeded at every configuration and reset, so
// the same audio after a reset always gets the same noise.
//
// One step: a 32-bit xorshift (13, 17, 5) gives u in [-1, 1]; a one-pole low-pass
// y = u (1 - F) + y F with F = 0.99^(16000 / rate) keeps the same corner frequency at every
// rate; the output is gain * y.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qor_processor::noise {

class NoiseGenerator {
 public:
  static constexpr std::uint32_t kSeed = 0x5EED1EAFu;
  static constexpr std::size_t kCalibrationSteps = 400000;

  // Construction state: seed, coefficient 0.99, filter state 0, gain 0, no buffer.
  NoiseGenerator() = default;

  // Computes the coefficient for `sample_rate`, calibrates the gain over 400000 steps (double
  // precision sum of squares), reseeds and sizes the buffer to `hop` zeros. Allocates and costs
  // the calibration: initialisation only.
  void configure(std::uint32_t sample_rate, std::size_t hop);

  // Writes input + noise into the buffer and returns its first input.size() samples; the
  // generator state runs on to the next call. An input longer than the buffer is returned
  // unchanged. Never allocates.
  std::span<const float> add(std::span<const float> input) noexcept;

  // Zeroes the buffer, reseeds and clears the filter state; the gain stays.
  void reset() noexcept;

  std::uint32_t state() const noexcept { return state_; }
  float coefficient() const noexcept { return coefficient_; }
  float filter_state() const noexcept { return filter_; }
  float gain() const noexcept { return gain_; }
  std::size_t buffer_size() const noexcept { return buffer_.size(); }

 private:
  // Advances the generator one step and returns the filtered value y.
  float step() noexcept;

  std::uint32_t state_ = kSeed;
  float coefficient_ = 0.99f;
  float filter_ = 0.0f;
  float gain_ = 0.0f;
  std::vector<float> buffer_;
};

}  // namespace qor_processor::noise
