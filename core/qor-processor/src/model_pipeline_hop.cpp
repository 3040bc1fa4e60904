// One enhancement hop: dry delay, analysis, runner, synthesis, energy detector, SNR sums, mix.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/qor-processor/src/model_pipeline.h"
#include "zirvo/src/base/fatal.h"

namespace qor_processor::model_pipeline {

std::uint64_t count_clipped(std::span<const float> samples) noexcept {
  std::uint64_t count = 0;
  for (const float x : samples) count += std::fabs(x) >= 1.0f ? 1 : 0;
  return count;
}

namespace {

// Stops with "input must be exactly hop_size (<H>)" unless the hop has H samples. The message
// is built on the stack: the audio thread allocates nothing, not even on its way to abort.
void check_hop(std::size_t actual, std::size_t expected) noexcept {
  if (actual == expected) [[likely]]
    return;
  constexpr std::string_view prefix = "input must be exactly hop_size (";
  char text[64];
  std::memcpy(text, prefix.data(), prefix.size());
  const auto [end, ec] = std::to_chars(text + prefix.size(), text + sizeof(text) - 1, expected);
  (void)ec;
  *end = ')';
  zirvo::fatal(std::string_view(text, static_cast<std::size_t>(end + 1 - text)));
}

float sum_of_squares(std::span<const float> samples) noexcept {
  float sum = 0.0f;
  for (const float x : samples) sum += x * x;
  return sum;
}

}  // namespace

void ModelPipeline::process_hop(model_runner::ModelRunner& runner, std::span<float> hop,
                                const HopSettings& settings, HopCounters& counters) noexcept {
  const std::size_t n = hop.size();
  counters.processed_samples += n;
  if (counters.counting_enabled) counters.input_clipped += count_clipped(hop);
  check_hop(n, hop_buffer_.size());

  std::copy(hop.begin(), hop.end(), hop_buffer_.begin());
  // From here `hop` holds the dry signal, delayed by the algorithmic delay.
  dry_delay_.process(hop);

  stft_.analyze(hop_buffer_, spectrum_);
  const model_runner::OptionalF32 answer = runner.process_frame(spectrum_.data(), spectrum_.size());
  const std::optional<float> probability =
      answer.has_value() ? std::optional<float>(answer.value) : std::nullopt;
  // The enhanced hop, aligned with the delayed dry hop.
  stft_.synthesize(spectrum_, hop_buffer_);

  if (energy_ && energy_->process_hop(hop_buffer_)) counters.speech_samples += n;

  if (settings.snr_enabled) {
    zirvo::check(hop_buffer_.size() == n, "signal and input_mixture must have the same length");
    // The enhanced signal counts as the speech and what the enhancement removed as the noise;
    // hops whose enhanced mean power lies below the threshold stay out.
    const float s = sum_of_squares(hop_buffer_);
    const float m = sum_of_squares(hop);
    if (s / static_cast<float>(n) >= settings.snr_threshold) {
      counters.signal_energy += static_cast<double>(s);
      counters.noise_energy += std::max(static_cast<double>(m) - static_cast<double>(s), 0.0);
    }
  }

  mix_into(hop, probability, settings);

  if (counters.counting_enabled) counters.output_clipped += count_clipped(hop);
}

void ModelPipeline::mix_into(std::span<float> hop, std::optional<float> probability,
                             const HopSettings& settings) noexcept {
  const std::span<float> wet(hop_buffer_);
  if (!mixer_ || skip_postprocessing_) {
    zirvo::check(wet.size() == hop.size(), "dry and wet slices must have the same length");
    // Under bypass the dry samples stay as they are: even a non-finite wet sample must not
    // reach the output through a zero weight.
    if (settings.bypass) return;
    const float mix = settings.mix;
    for (std::size_t i = 0; i < hop.size(); ++i) hop[i] = wet[i] * mix + hop[i] * (1.0f - mix);
    return;
  }
  if (settings.bypass) {
    // The smooth stages keep running on a copy, so their decision, gain and routing follow the
    // signal as they would at an effective level of 0; the caller hears the dry signal.
    std::copy(hop.begin(), hop.end(), scratch_.begin());
    smooth_mix_hop(*mixer_, routing_, wet, scratch_, probability, settings.level, settings.mix);
    return;
  }
  smooth_mix_hop(*mixer_, routing_, wet, hop, probability, settings.level, settings.mix);
}

bool reports_speech_probability(model_runner::ModelRunner& runner, std::size_t bins) {
  std::vector<std::complex<float>> frame(bins);
  const bool present = runner.process_frame(frame.data(), frame.size()).has_value();
  runner.reset();
  return present;
}

}  // namespace qor_processor::model_pipeline
