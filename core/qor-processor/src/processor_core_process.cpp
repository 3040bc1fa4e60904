// The real-time process call of the processor core. Everything it touches was sized at
// initialisation: it never allocates, never locks and never waits; the only system call is the
// monotonic clock read when the session exports metrics.

#include <algorithm>
#include <cmath>

#include "core/qor-processor/src/processor_core.h"
#include "zirvo/src/base/fatal.h"

namespace qor_processor {

namespace {

using model_pipeline::count_clipped;
using model_pipeline::HopCounters;
using model_pipeline::HopSettings;
using model_runner::RunnerKind;

void zero(std::span<float> buffer) noexcept { std::fill(buffer.begin(), buffer.end(), 0.0f); }

}  // namespace

// Settings and path are fixed once at the top, so every hop of the call runs under the same ones.
// The block then goes into the input ring, whole hops move to the output ring, and the block is
// refilled from there.
ProcessorResult ProcessorCore::process(std::span<float> buffer) noexcept {
  if (!initialized_) return ProcessorError::NotInitialized;
  if (runner_.kind() == RunnerKind::TseEnhancement && runner_.embedding().data == nullptr) {
    return ProcessorError::EmbeddingMissing;
  }

  HopSettings settings;
  std::optional<telemetry::MonotonicClock::time_point> start;
  if (session_) {
    // Read even when no metrics are exported, because publish_metrics sends the threshold in
    // either case.
    settings.snr_threshold = session_->settings().snr_speech_threshold;
    if (session_->exports_metrics()) {
      start = telemetry::MonotonicClock::now();
      settings.snr_enabled = true;
    }
  }
  settings.level = shared_->enhancement_level.load(std::memory_order_relaxed);
  settings.bypass = shared_->bypass.load(std::memory_order_relaxed);
  // Level 0.8 with scale 0.5 gives a mix of 0.4. Bypass zeroes only the mix; the level stays as
  // set, since the pipeline's mixer and the metrics still use it.
  settings.mix = settings.bypass ? 0.0f : settings.level * level_scale_;

  const bool active = refresh_and_decide(settings);
  const bool vad_active =
      vad_shared_ != nullptr ||
      (energy_shared_ != nullptr && energy_shared_->active.load(std::memory_order_relaxed));

  // A request is honoured by exactly this call, even when the block check below rejects it.
  if (shared_->take_reset_request()) {
    // Only a requested reset empties the rings. They hold audio already taken from the caller,
    // which a mere change of path below must still deliver.
    input_ring_.clear();
    output_ring_.clear();
    pipeline_.dry_delay().clear();
    runner_.reset();
    pipeline_.reset();
  } else if (!active && was_processing_) {
    // A later return to processing starts from clean network and pipeline state.
    runner_.reset();
    pipeline_.reset();
    // Clearing the flag limits this reset to once per switch; run_hops sets it again at the next
    // hop that goes through the model.
    was_processing_ = false;
  }

  const std::size_t n = buffer.size();
  // With a block size of 480, variable mode takes 0 to 480 samples, fixed mode exactly 480. A
  // wrong length is rejected before the push, so none of it enters the ring.
  const bool length_ok = adapter_.variable() ? n <= block_size_ : n == block_size_;
  if (!length_ok || !input_ring_.push(buffer)) {
    zero(buffer);
    return ProcessorError::AudioConfigMismatch;
  }

  HopCounters counters;
  counters.counting_enabled = settings.snr_enabled;
  run_hops(settings, active, counters);

  if (output_ring_.stored() < n) {
    // Ruled out by the block adapter's latency; answered rather than trusted.
    zero(buffer);
    return ProcessorError::AudioConfigMismatch;
  }
  output_ring_.pop(buffer);

  // Totals grow only after the block has been delivered, and before publishing, so the exported
  // durations include this call.
  counters_.processed += counters.processed_samples;
  counters_.not_processed += counters.not_processed_samples;
  counters_.speech += counters.speech_samples;

  publish_metrics(settings, counters, vad_active, start);
  return ProcessorResult::success();
}

// Hands the latest settings to the detectors, then chooses the path. A model decision or an active
// energy detector keeps the model running even at mix 0, as the energy detector listens to the
// enhanced hop. Otherwise only an enhancement runner with a positive mix is worth running; zero or
// a negative mix takes the delay path.
bool ProcessorCore::refresh_and_decide(const HopSettings& settings) noexcept {
  if (auto& decision = pipeline_.model_decision(); decision && vad_shared_) {
    // The three loads are independent, so a call may briefly combine an old value with a new one.
    decision->apply_settings(vad_shared_->speech_hold_duration.load(std::memory_order_relaxed),
                             vad_shared_->minimum_speech_duration.load(std::memory_order_relaxed),
                             vad_shared_->sensitivity.load(std::memory_order_relaxed));
  }
  if (auto& energy = pipeline_.energy_detector()) energy->refresh_settings();

  if (pipeline_.model_decision().has_value()) return true;
  if (energy_shared_ && energy_shared_->active.load(std::memory_order_relaxed)) return true;
  return runner_.kind() != RunnerKind::Vad && settings.mix > 0.0f;
}

void ProcessorCore::run_hops(const HopSettings& settings, bool active,
                             HopCounters& counters) noexcept {
  const std::span<float> hop = adapter_.hop_buffer();
  const std::size_t h = hop.size();
  // A call may run no hop or several: with hops of 160, 100 samples left over plus a block of 480
  // make 580, so three hops run and 100 samples wait for the next call.
  while (input_ring_.stored() >= h) {
    input_ring_.pop(hop);
    switch (runner_.kind()) {
      case RunnerKind::Enhancement:
      case RunnerKind::TseEnhancement:
        if (active) {
          // Set per hop, so a call too short to complete a hop does not mark the model state as
          // used.
          was_processing_ = true;
          pipeline_.process_hop(runner_, hop, settings, counters);
        } else {
          // Delayed by the model's algorithmic delay, so switching paths keeps the alignment.
          pipeline_.delay_hop(hop);
          counters.not_processed_samples += h;
        }
        break;
      case RunnerKind::Vad:
        if (active) {
          was_processing_ = true;
          vad_hop(hop, settings.snr_enabled, counters);
        } else {
          // No delay line here: the hop goes on to the output ring as it came.
          counters.not_processed_samples += h;
        }
        break;
      case RunnerKind::Analyzer:
        zirvo::fatal("Analysis models should not run in the real-time path");
      case RunnerKind::Enrollment:
        zirvo::fatal("Enrollment models should not run in the real-time path");
    }
    if (!output_ring_.push(std::span<const float>(hop))) break;
  }
}

void ProcessorCore::vad_hop(std::span<float> hop, bool snr_enabled,
                            HopCounters& counters) noexcept {
  auto& decision = pipeline_.model_decision();
  if (!decision || !vad_shared_) zirvo::fatal("VAD models should have a VAD context");
  const std::size_t h = hop.size();
  counters.processed_samples += h;
  if (snr_enabled) counters.input_clipped += count_clipped(hop);
  // The hop itself is only read: a detector returns its input, delayed by the block latency.
  const std::span<std::complex<float>> spectrum = pipeline_.model_spectrum();
  pipeline_.stft().analyze(hop, spectrum);
  const float probability = runner_.process_vad(spectrum.data(), spectrum.size());
  const bool speech = decision->decide(probability);
  // These are two separate relaxed stores, so a reader may pair the decision of one hop with the
  // probability of another. When a call runs several hops, the last one's values remain.
  vad_shared_->speech_detected.store(speech, std::memory_order_relaxed);
  vad_shared_->raw_probability.store(probability, std::memory_order_relaxed);
  if (speech) counters.speech_samples += h;
}

void ProcessorCore::publish_metrics(
    const HopSettings& settings, const HopCounters& counters, bool vad_active,
    std::optional<telemetry::MonotonicClock::time_point> start) noexcept {
  if (!session_) return;
  telemetry::CallMetrics metrics;
  // Durations come from the running totals, so rounding down does not add up: 480 calls of 100
  // samples at 48000 Hz report 1000 ms, where summing 2 ms per call would give 960.
  metrics.processed_ms = samples_to_ms(counters_.processed, sample_rate_);
  metrics.not_processed_ms = samples_to_ms(counters_.not_processed, sample_rate_);
  metrics.vad_active = vad_active;
  metrics.snr_speech_threshold = settings.snr_threshold;
  if (settings.snr_enabled) {
    // Holds a time here, because process sets it together with snr_enabled.
    metrics.start = start;
    metrics.calls = 1;
    metrics.speech_ms = samples_to_ms(counters_.speech, sample_rate_);
    // Unlike the durations, the clip counts and power sums cover this call alone.
    metrics.input_clipped_samples = counters.input_clipped;
    metrics.output_clipped_samples = counters.output_clipped;
    metrics.signal_power_sum = counters.signal_energy;
    metrics.noise_power_sum = counters.noise_energy;
    metrics.sample_rate = sample_rate_;
    metrics.block_size = block_size_;
    metrics.output_delay = total_delay_;
    metrics.enhancement_level = settings.level;
    metrics.bypass = settings.bypass;
  }
  session_->publish(metrics);
}

}  // namespace qor_processor
