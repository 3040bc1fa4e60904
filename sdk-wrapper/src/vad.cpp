/*
 * Puts the C voice-activity calls behind a C++ record that owns the detector handle. Errors a
 * caller may meet in normal use come back as values from initialize and process, while the
 * remaining calls hand their result code to an expect helper.
 */
#include "sdk-wrapper/src/vad.h"

#include "sdk-wrapper/src/model_object.h"

namespace qor_sdk_wrapper {

Vad::Vad(const QorModel* model, const QorOtelConfig* otel)
    : handle_(create_model_object(&qor_vad_create, model, otel)) {}

std::optional<SdkError> Vad::initialize(uint32_t sample_rate, size_t block_size,
                                        bool variable_block_size) {
  auto error =
      check(qor_vad_initialize(handle_.get(), sample_rate, block_size, variable_block_size));
  // Nothing here clears the flag, so after a failed re-initialisation process still reaches the
  // core and reports whatever the core returns.
  if (!error) initialized_ = true;
  return error;
}

std::optional<SdkError> Vad::process(const float* audio, size_t n) {
  if (!initialized_) return SdkError(SdkError::Kind::NotInitialized);
  return check(qor_vad_process(handle_.get(), audio, n));
}

void Vad::terminate_session() {
  expect_zero(qor_vad_terminate_session(handle_.get()), "qor_vad_terminate_session");
}

bool Vad::terminate_session_nowait() {
  bool wait_owed = false;
  expect_zero(qor_vad_terminate_session_nowait(handle_.get(), &wait_owed),
              "qor_vad_terminate_session_nowait");
  return wait_owed;
}

VadContextHandle Vad::new_context() const {
  // Starts null so that expect_handle can tell a context that was never written from a real one.
  QorVadContext* context = nullptr;
  expect_ok(qor_vad_context_create(&context, handle_.get()));
  return VadContextHandle(expect_handle(context));
}

float vad_context_get_parameter(const QorVadContext* context, QorVadParameter id) {
  float value = 0.0f;
  expect_zero(qor_vad_context_get_parameter(context, id, &value), "qor_vad_context_get_parameter");
  return value;
}

}  // namespace qor_sdk_wrapper
