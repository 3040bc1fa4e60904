// Context entries: tuning a processor or VAD and reading its voice-activity results from any
// thread. Each call touches single fields of the records the core shares, with one relaxed
// atomic load or store; the audio thread picks writes up at the start of its next call. No
// entry here locks, waits or reaches the core itself, so contexts stay usable after their
// processor or VAD was destroyed.

#include <atomic>
#include <cstddef>
#include <memory>

#include "core/entry/entry_api.h"
#include "core/entry/handles.h"

namespace qor_entry {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Inclusive range check that refuses NaN (every comparison with NaN is false).
bool within(float value, float low, float high) noexcept { return value >= low && value <= high; }

// The ranges of the voice-activity settings. The hold is bounded by what the 600-entry vote
// window can carry at the current rate, which the core republishes at every initialisation.
struct VoiceRanges {
  float sensitivity_low;
  float sensitivity_high;
};
constexpr VoiceRanges kEnergyRanges{1.0f, 15.0f};  // the threshold is 10^(-sensitivity)
constexpr VoiceRanges kModelRanges{0.0f, 1.0f};    // the threshold is a probability
constexpr float kMinimumSpeechHigh = 1.0f;         // seconds

// Settings of the energy detector and of the VAD model, which have the same three fields.
template <typename Record>
QorErrorCode set_voice_parameter(Record& record, QorVadParameter id, float value,
                                 const VoiceRanges& ranges) noexcept {
  switch (id) {
    case QOR_VAD_PARAMETER_SPEECH_HOLD_DURATION:
      if (!within(value, 0.0f, record.max_speech_hold_duration.load(kRelaxed))) break;
      record.speech_hold_duration.store(value, kRelaxed);
      return QOR_ERROR_SUCCESS;
    case QOR_VAD_PARAMETER_SENSITIVITY:
      if (!within(value, ranges.sensitivity_low, ranges.sensitivity_high)) break;
      record.sensitivity.store(value, kRelaxed);
      return QOR_ERROR_SUCCESS;
    case QOR_VAD_PARAMETER_MINIMUM_SPEECH_DURATION:
      if (!within(value, 0.0f, kMinimumSpeechHigh)) break;
      record.minimum_speech_duration.store(value, kRelaxed);
      return QOR_ERROR_SUCCESS;
    default:
      // An id this layer does not know changes nothing.
      break;
  }
  return QOR_ERROR_PARAMETER_OUT_OF_RANGE;
}

template <typename Record>
QorErrorCode get_voice_parameter(const Record& record, QorVadParameter id, float* out) noexcept {
  switch (id) {
    case QOR_VAD_PARAMETER_SPEECH_HOLD_DURATION:
      *out = record.speech_hold_duration.load(kRelaxed);
      return QOR_ERROR_SUCCESS;
    case QOR_VAD_PARAMETER_SENSITIVITY:
      *out = record.sensitivity.load(kRelaxed);
      return QOR_ERROR_SUCCESS;
    case QOR_VAD_PARAMETER_MINIMUM_SPEECH_DURATION:
      *out = record.minimum_speech_duration.load(kRelaxed);
      return QOR_ERROR_SUCCESS;
    default: return QOR_ERROR_PARAMETER_OUT_OF_RANGE;
  }
}

// Both voice-activity contexts keep the processor record second; the delay they report is
// the owning core's total delay, how far the published decision lags behind the input.
QorErrorCode prediction_delay(const std::shared_ptr<qor_processor::ProcessorShared>& processor,
                              size_t* out) noexcept {
  *out = processor->audio_delay.load(kRelaxed);
  return QOR_ERROR_SUCCESS;
}

}  // namespace

}  // namespace qor_entry

using qor_entry::kRelaxed;

/* Processor context ---------------------------------------------------------------------- */

QOR_API QorErrorCode qor_processor_context_create(QorProcessorContext** out,
                                                  const QorProcessor* processor) noexcept {
  if (out == nullptr || processor == nullptr) return QOR_ERROR_NULL_POINTER;
  *out = new QorProcessorContext{processor->core->shared()};
  return QOR_ERROR_SUCCESS;
}

QOR_API void qor_processor_context_destroy(QorProcessorContext* context) noexcept {
  delete context;
}

QOR_API QorErrorCode qor_processor_context_get_audio_delay(const QorProcessorContext* context,
                                                           size_t* out) noexcept {
  if (context == nullptr || out == nullptr) return QOR_ERROR_NULL_POINTER;
  *out = context->processor->audio_delay.load(kRelaxed);
  return QOR_ERROR_SUCCESS;
}

QOR_API QorErrorCode qor_processor_context_get_parameter(const QorProcessorContext* context,
                                                         QorProcessorParameter id,
                                                         float* out) noexcept {
  if (context == nullptr || out == nullptr) return QOR_ERROR_NULL_POINTER;
  const auto& shared = *context->processor;
  switch (id) {
    case QOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL:
      *out = shared.enhancement_level.load(kRelaxed);
      return QOR_ERROR_SUCCESS;
    case QOR_PROCESSOR_PARAMETER_BYPASS:
      *out = shared.bypass.load(kRelaxed) ? 1.0f : 0.0f;
      return QOR_ERROR_SUCCESS;
    default: return QOR_ERROR_PARAMETER_OUT_OF_RANGE;
  }
}

QOR_API QorErrorCode qor_processor_context_set_parameter(QorProcessorContext* context,
                                                         QorProcessorParameter id,
                                                         float value) noexcept {
  if (context == nullptr) return QOR_ERROR_NULL_POINTER;
  auto& shared = *context->processor;
  // Both parameters accept 0 ... 1; bypass is on for any value above 0.
  const bool known =
      id == QOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL || id == QOR_PROCESSOR_PARAMETER_BYPASS;
  if (!known || !qor_entry::within(value, 0.0f, 1.0f)) return QOR_ERROR_PARAMETER_OUT_OF_RANGE;
  if (id == QOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL) {
    shared.enhancement_level.store(value, kRelaxed);
  } else {
    shared.bypass.store(value > 0.0f, kRelaxed);
  }
  return QOR_ERROR_SUCCESS;
}

QOR_API QorErrorCode qor_processor_context_reset(QorProcessorContext* context) noexcept {
  if (context == nullptr) return QOR_ERROR_NULL_POINTER;
  context->processor->reset_requested.store(true, kRelaxed);
  return QOR_ERROR_SUCCESS;
}

/* Energy VAD context --------------------------------------------------------------------- */

QOR_API QorErrorCode qor_energy_vad_context_create(QorEnergyVadContext** out,
                                                   const QorProcessor* processor) noexcept {
  if (out == nullptr || processor == nullptr) return QOR_ERROR_NULL_POINTER;
  const auto& core = *processor->core;
  if (core.energy_vad_shared() == nullptr) return QOR_ERROR_MODEL_TYPE_UNSUPPORTED;
  // From now on the processor keeps its model running even at level 0, so the detector has an
  // enhanced signal to judge; destroying the context does not undo it.
  core.energy_vad_shared()->active.store(true, kRelaxed);
  *out = new QorEnergyVadContext{core.energy_vad_shared(), core.shared()};
  return QOR_ERROR_SUCCESS;
}

QOR_API void qor_energy_vad_context_destroy(QorEnergyVadContext* context) noexcept {
  delete context;
}

QOR_API QorErrorCode qor_energy_vad_context_get_parameter(const QorEnergyVadContext* context,
                                                          QorVadParameter id, float* out) noexcept {
  if (context == nullptr || out == nullptr) return QOR_ERROR_NULL_POINTER;
  return qor_entry::get_voice_parameter(*context->energy, id, out);
}

QOR_API QorErrorCode qor_energy_vad_context_set_parameter(QorEnergyVadContext* context,
                                                          QorVadParameter id,
                                                          float value) noexcept {
  if (context == nullptr) return QOR_ERROR_NULL_POINTER;
  return qor_entry::set_voice_parameter(*context->energy, id, value, qor_entry::kEnergyRanges);
}

QOR_API QorErrorCode qor_energy_vad_context_is_speech_detected(const QorEnergyVadContext* context,
                                                               bool* out) noexcept {
  if (context == nullptr || out == nullptr) return QOR_ERROR_NULL_POINTER;
  *out = context->energy->speech_detected.load(kRelaxed);
  return QOR_ERROR_SUCCESS;
}

QOR_API QorErrorCode qor_energy_vad_context_get_prediction_delay(const QorEnergyVadContext* context,
                                                                 size_t* out) noexcept {
  if (context == nullptr || out == nullptr) return QOR_ERROR_NULL_POINTER;
  return qor_entry::prediction_delay(context->processor, out);
}

QOR_API QorErrorCode qor_energy_vad_context_reset(QorEnergyVadContext* context) noexcept {
  if (context == nullptr) return QOR_ERROR_NULL_POINTER;
  // The detector restarts its gate and votes at its next hop; the published decision is
  // cleared at once.
  context->energy->reset_requested.store(true, kRelaxed);
  context->energy->speech_detected.store(false, kRelaxed);
  return QOR_ERROR_SUCCESS;
}

/* VAD context ---------------------------------------------------------------------------- */

QOR_API QorErrorCode qor_vad_context_create(QorVadContext** out, const QorVad* vad) noexcept {
  if (out == nullptr || vad == nullptr) return QOR_ERROR_NULL_POINTER;
  const auto& core = *vad->core;
  if (core.vad_shared() == nullptr) return QOR_ERROR_INTERNAL;
  *out = new QorVadContext{core.vad_shared(), core.shared()};
  return QOR_ERROR_SUCCESS;
}

QOR_API void qor_vad_context_destroy(QorVadContext* context) noexcept { delete context; }

QOR_API QorErrorCode qor_vad_context_get_parameter(const QorVadContext* context, QorVadParameter id,
                                                   float* out) noexcept {
  if (context == nullptr || out == nullptr) return QOR_ERROR_NULL_POINTER;
  return qor_entry::get_voice_parameter(*context->vad, id, out);
}

QOR_API QorErrorCode qor_vad_context_set_parameter(QorVadContext* context, QorVadParameter id,
                                                   float value) noexcept {
  if (context == nullptr) return QOR_ERROR_NULL_POINTER;
  return qor_entry::set_voice_parameter(*context->vad, id, value, qor_entry::kModelRanges);
}

QOR_API QorErrorCode qor_vad_context_get_raw_probability(const QorVadContext* context,
                                                         float* out) noexcept {
  if (context == nullptr || out == nullptr) return QOR_ERROR_NULL_POINTER;
  *out = context->vad->raw_probability.load(kRelaxed);
  return QOR_ERROR_SUCCESS;
}

QOR_API QorErrorCode qor_vad_context_is_speech_detected(const QorVadContext* context,
                                                        bool* out) noexcept {
  if (context == nullptr || out == nullptr) return QOR_ERROR_NULL_POINTER;
  *out = context->vad->speech_detected.load(kRelaxed);
  return QOR_ERROR_SUCCESS;
}

QOR_API QorErrorCode qor_vad_context_get_prediction_delay(const QorVadContext* context,
                                                          size_t* out) noexcept {
  if (context == nullptr || out == nullptr) return QOR_ERROR_NULL_POINTER;
  return qor_entry::prediction_delay(context->processor, out);
}

QOR_API QorErrorCode qor_vad_context_reset(QorVadContext* context) noexcept {
  if (context == nullptr) return QOR_ERROR_NULL_POINTER;
  // The core resets fully (rings, delay, network, vote history) at its next call; the
  // published decision is cleared at once.
  context->processor->reset_requested.store(true, kRelaxed);
  context->vad->speech_detected.store(false, kRelaxed);
  context->vad->raw_probability.store(0.0f, kRelaxed);
  return QOR_ERROR_SUCCESS;
}
