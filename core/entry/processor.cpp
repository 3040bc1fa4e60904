// Processor and VAD entries: thin doors onto the processor core. A processor enhances the
// caller's block in place; a VAD runs a voice-activity model on a copy and leaves the caller's
// samples untouched.

#include <algorithm>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>
#include <variant>

#include "core/entry/entry_api.h"
#include "core/entry/handles.h"
#include "core/entry/model.h"
#include "core/entry/result_codes.h"

namespace qor_entry {

namespace {

using qor_processor::CoreRole;
using qor_processor::ProcessorCore;
using qor_processor::ProcessorError;

// The core views the decoded description; the aliasing reference keeps the whole loaded model
// (and so the file mapping under the description) alive for as long as the core lives.
ProcessorCore::Model core_model(const QorModel* model) noexcept {
  SharedModel loaded = share_model(model);
  return ProcessorCore::Model(loaded, &loaded->description);
}

// Builds the core of a new processor or VAD; `Handle` is the record the caller receives.
template <typename Handle>
QorErrorCode create(Handle** out, const QorModel* model, const QorOtelConfig* otel,
                    CoreRole role) noexcept {
  if (out == nullptr || model == nullptr) return QOR_ERROR_NULL_POINTER;
  auto made = ProcessorCore::create(role, core_model(model), otel);
  if (auto* error = std::get_if<ProcessorError>(&made)) {
    return processor_error_code(qor_processor::ProcessorResult(*error));
  }
  auto* handle = new Handle{};
  handle->core = std::get<std::unique_ptr<ProcessorCore>>(std::move(made));
  *out = handle;
  return QOR_ERROR_SUCCESS;
}

QorErrorCode terminate_session(CoreHandle* handle) noexcept {
  if (handle == nullptr) return QOR_ERROR_NULL_POINTER;
  handle->core->terminate_session();
  return QOR_ERROR_SUCCESS;
}

QorErrorCode terminate_session_nowait(CoreHandle* handle, bool* wait_owed) noexcept {
  if (handle == nullptr || wait_owed == nullptr) return QOR_ERROR_NULL_POINTER;
  *wait_owed = handle->core->stop_session();
  return QOR_ERROR_SUCCESS;
}

}  // namespace

}  // namespace qor_entry

QOR_API QorErrorCode qor_processor_create(QorProcessor** out, const QorModel* model,
                                          const QorOtelConfig* otel) noexcept {
  return qor_entry::create(out, model, otel, qor_processor::CoreRole::Processor);
}

QOR_API void qor_processor_destroy(QorProcessor* processor) noexcept { delete processor; }

QOR_API QorErrorCode qor_processor_initialize(QorProcessor* processor, uint32_t sample_rate,
                                              size_t block_size,
                                              bool variable_block_size) noexcept {
  if (processor == nullptr) return QOR_ERROR_NULL_POINTER;
  return qor_entry::processor_error_code(
      processor->core->initialize(sample_rate, block_size, variable_block_size));
}

QOR_API QorErrorCode qor_processor_process(QorProcessor* processor, float* audio,
                                           size_t n) noexcept {
  if (processor == nullptr || audio == nullptr) return QOR_ERROR_NULL_POINTER;
  return qor_entry::processor_error_code(processor->core->process(std::span<float>(audio, n)));
}

QOR_API QorErrorCode qor_processor_terminate_session(QorProcessor* processor) noexcept {
  return qor_entry::terminate_session(processor);
}

QOR_API QorErrorCode qor_processor_terminate_session_nowait(QorProcessor* processor,
                                                            bool* wait_owed) noexcept {
  return qor_entry::terminate_session_nowait(processor, wait_owed);
}

QOR_API QorErrorCode qor_vad_create(QorVad** out, const QorModel* model,
                                    const QorOtelConfig* otel) noexcept {
  return qor_entry::create(out, model, otel, qor_processor::CoreRole::Vad);
}

QOR_API void qor_vad_destroy(QorVad* vad) noexcept { delete vad; }

QOR_API QorErrorCode qor_vad_initialize(QorVad* vad, uint32_t sample_rate, size_t block_size,
                                        bool variable_block_size) noexcept {
  if (vad == nullptr) return QOR_ERROR_NULL_POINTER;
  // Released first: a failed initialisation leaves the VAD without a copy buffer, so its
  // process calls answer "not initialised" until an initialisation succeeds.
  vad->copy.reset();
  const auto result = vad->core->initialize(sample_rate, block_size, variable_block_size);
  if (!result.ok()) return qor_entry::processor_error_code(result);
  // The block size is the caller's: a copy buffer that cannot be allocated is answered like
  // the core's own rings that cannot be (code 4), and without it the detector stays
  // uninitialised. Nothing may be thrown out of this entry.
  try {
    vad->copy.emplace(block_size, 0.0f);
  } catch (const std::bad_alloc&) {
    return QOR_ERROR_AUDIO_CONFIG_UNSUPPORTED;
  } catch (const std::length_error&) {  // beyond what a vector can hold at all
    return QOR_ERROR_AUDIO_CONFIG_UNSUPPORTED;
  }
  return QOR_ERROR_SUCCESS;
}

QOR_API QorErrorCode qor_vad_process(QorVad* vad, const float* audio, size_t n) noexcept {
  if (vad == nullptr || audio == nullptr) return QOR_ERROR_NULL_POINTER;
  if (!vad->copy) return QOR_ERROR_NOT_INITIALIZED;
  std::vector<float>& copy = *vad->copy;
  // Longer blocks cannot be copied; the core decides about every other length.
  if (n > copy.size()) return QOR_ERROR_AUDIO_CONFIG_MISMATCH;
  std::copy_n(audio, n, copy.begin());
  return qor_entry::processor_error_code(vad->core->process(std::span<float>(copy.data(), n)));
}

QOR_API QorErrorCode qor_vad_terminate_session(QorVad* vad) noexcept {
  return qor_entry::terminate_session(vad);
}

QOR_API QorErrorCode qor_vad_terminate_session_nowait(QorVad* vad, bool* wait_owed) noexcept {
  return qor_entry::terminate_session_nowait(vad, wait_owed);
}
