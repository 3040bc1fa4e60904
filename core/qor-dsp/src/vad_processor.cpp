/*
 * Turns durations in seconds into hop counts, then lets decide() work on those counts and a ring
 * of votes. The constructor, the setters and rescale() share the same conversion helpers, so equal
 * inputs give equal counts. In apply_settings() a changed window or a replaced threshold clears
 * the history, while rescale() clears it unconditionally. Rate and hop both serve as divisors and
 * must be nonzero.
 */
#include "core/qor-dsp/src/vad_processor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zirvo/src/base/checked.h"

namespace qor_dsp::processors::vad {

namespace {

// Relative change below which a recomputed threshold is taken as unchanged: 2^-18.
constexpr float kThresholdTolerance = 3.8146973e-6f;

float hops_for(float seconds, uint32_t rate, size_t hop) noexcept {
  return seconds_through_nanos(seconds) * static_cast<float>(rate) / static_cast<float>(hop);
}

}  // namespace

float max_hold_seconds(uint32_t rate, size_t hop) noexcept {
  // The product saturates instead of wrapping. Only half the ring counts, because a hold takes
  // twice its hops in votes: at 48000 Hz and hop 480, 288000 / 2 / 48000 = 3 s.
  const size_t votes =
      zirvo::checked_mul(kMaxVotes, hop).value_or(std::numeric_limits<size_t>::max());
  return static_cast<float>(votes / 2) / static_cast<float>(rate);
}

size_t window_for_hold(float hold_seconds, uint32_t rate, size_t hop) noexcept {
  const uint64_t frames = round_to_count(hops_for(hold_seconds, rate, hop));
  // Doubling makes the majority equal the hold in hops: 0.03 s at 48000 Hz and hop 480 is 3
  // frames, window 6, majority 3. Saturating keeps a huge hold at the cap rather than wrapping to
  // a short window.
  const uint64_t doubled =
      zirvo::checked_mul(frames, uint64_t{2}).value_or(std::numeric_limits<uint64_t>::max());
  return static_cast<size_t>(std::min<uint64_t>(doubled, kMaxVotes));
}

uint64_t run_for_minimum(float minimum_seconds, uint32_t rate, size_t hop) noexcept {
  return round_to_count(hops_for(minimum_seconds, rate, hop));
}

VadProcessor::VadProcessor(float threshold, float hold_seconds, float minimum_seconds,
                           uint32_t rate, size_t hop, SharedRecord shared) noexcept
    : hop_(hop), threshold_(threshold), rate_(rate), shared_(std::move(shared)) {
  set_window(window_for_hold(hold_seconds, rate, hop));
  minimum_run_ = run_for_minimum(minimum_seconds, rate, hop);
}

bool VadProcessor::decide(float score) noexcept {
  position_ = window_ == 0 ? 0 : (position_ + 1) % window_;
  const bool above = score > threshold_;
  votes_[position_] = above ? 1 : 0;
  uint64_t count = 0;
  for (size_t i = 0; i < window_; ++i) count += votes_[i];
  if (above) {
    // Stops at the maximum, since wrapping to 0 would drop a long run below the minimum.
    if (run_ != std::numeric_limits<uint64_t>::max()) ++run_;
    speech_ = run_ >= minimum_run_;
  } else {
    run_ = 0;
    // With window 6 and a ring full of yes votes, three low scores leave 3 votes and speech holds;
    // the fourth leaves 2 and ends it. A window of 0 counts nothing, so the first low score ends
    // speech.
    speech_ = count >= majority_;
  }
  return speech_;
}

void VadProcessor::set_window(size_t window) noexcept {
  window_ = window;
  majority_ = majority_for_window(window);
}

bool VadProcessor::set_hold(float hold_seconds) noexcept {
  const size_t window = window_for_hold(hold_seconds, rate_, hop_);
  if (window == window_) return false;
  set_window(window);
  return true;
}

void VadProcessor::set_minimum_speech(float minimum_seconds) noexcept {
  minimum_run_ = run_for_minimum(minimum_seconds, rate_, hop_);
}

bool VadProcessor::set_threshold(float threshold) noexcept {
  // NaN is refused and the old threshold stays. At 0.5 the tolerance is about 1.9e-6, so 0.500001
  // is ignored while 0.50001 replaces it.
  if (std::isnan(threshold) || threshold == threshold_) return false;
  // A stored NaN or infinity could never be left through the relative rule (the difference is
  // NaN or compares against an infinite bound), so any other value replaces it.
  const bool replace =
      !std::isfinite(threshold_) || !std::isfinite(threshold) ||
      std::fabs(threshold - threshold_) >
          std::max(std::fabs(threshold_), std::fabs(threshold)) * kThresholdTolerance;
  if (!replace) return false;
  threshold_ = threshold;
  reset();
  return true;
}

void VadProcessor::apply_settings(float hold_seconds, float minimum_seconds,
                                  float threshold) noexcept {
  // set_hold() leaves the old votes in the ring, so clearing them falls to its caller.
  if (set_hold(hold_seconds)) reset();
  set_minimum_speech(minimum_seconds);
  set_threshold(threshold);
}

void VadProcessor::rescale(uint32_t rate, size_t hop) noexcept {
  // Both durations are recovered from the counts with the old rate and hop, so this must come
  // before those are overwritten.
  const float minimum_seconds =
      static_cast<float>(hop_) * static_cast<float>(minimum_run_) / static_cast<float>(rate_);
  // Halving undoes the doubling: window 6 at hop 480 and 48000 Hz is 0.03 s, which becomes window
  // 12 at hop 240.
  const size_t held =
      zirvo::checked_mul(window_, hop_).value_or(std::numeric_limits<size_t>::max()) / 2;
  const float hold_seconds = static_cast<float>(held) / static_cast<float>(rate_);
  rate_ = rate;
  hop_ = hop;
  // Both conversions pass the seconds through whole nanoseconds.
  minimum_run_ = run_for_minimum(minimum_seconds, rate, hop);
  const size_t window = window_for_hold(hold_seconds, rate, hop);
  if (window != window_) set_window(window);
  reset();
  const float longest = max_hold_seconds(rate, hop);
  if (auto* energy = std::get_if<std::shared_ptr<EnergyVadShared>>(&shared_); energy && *energy) {
    (*energy)->max_speech_hold_duration.store(longest, std::memory_order_relaxed);
    (*energy)->speech_detected.store(false, std::memory_order_relaxed);
  } else if (auto* model = std::get_if<std::shared_ptr<VadShared>>(&shared_); model && *model) {
    (*model)->max_speech_hold_duration.store(longest, std::memory_order_relaxed);
    (*model)->speech_detected.store(false, std::memory_order_relaxed);
    (*model)->raw_probability.store(0.0f, std::memory_order_relaxed);
  }
}

// Leaves the shared record alone; rescale() clears the published values itself.
void VadProcessor::reset() noexcept {
  run_ = 0;
  speech_ = false;
  votes_.fill(0);
  position_ = 0;
}

VadProcessor make_model_decision(const VadSettings& settings, uint32_t model_rate,
                                 size_t model_hop) {
  const float hold = settings.speech_hold_duration.as_seconds();
  const float minimum = settings.minimum_speech_duration.as_seconds();
  auto shared = std::make_shared<VadShared>(settings.sensitivity, hold, minimum,
                                            max_hold_seconds(model_rate, model_hop));
  return VadProcessor(settings.sensitivity, hold, minimum, model_rate, model_hop,
                      std::move(shared));
}

}  // namespace qor_dsp::processors::vad
