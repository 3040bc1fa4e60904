#include "sdk-wrapper/src/vad.h"

#include "sdk-wrapper/src/error.h"
#include "sdk-wrapper/src/model_object.h"

namespace qor_sdk_wrapper {

Vad Vad::create(const QorModel* model, const QorOtelConfig* otel) {
  return Vad{VadHandle(create_model_object(&qor_vad_create, model, otel)), false};
}

void Vad::initialize(uint32_t sample_rate, size_t block_size, bool variable_block_size) {
  const int32_t code =
      qor_vad_initialize(handle.get(), sample_rate, block_size, variable_block_size);
  if (auto error = check(code)) throw *error;
  initialized = true;
}

void Vad::process(std::span<const float> samples) const {
  if (!initialized) throw SdkError(SdkError::Kind::NotInitialized);
  // The core takes no null samples, also for an empty block, and an empty array may have no
  // storage at all; it reads none of them then.
  static const float kNoSample = 0.0f;
  const float* data = samples.data() != nullptr ? samples.data() : &kNoSample;
  if (auto error = check(qor_vad_process(handle.get(), data, samples.size()))) throw *error;
}

void Vad::terminate_session() const {
  expect_zero(qor_vad_terminate_session(handle.get()), "qor_vad_terminate_session");
}

VadContextHandle Vad::new_context() const {
  QorVadContext* context = nullptr;
  expect_ok(qor_vad_context_create(&context, handle.get()));
  return VadContextHandle(expect_handle(context));
}

float vad_context_get_parameter(const QorVadContext* context, QorVadParameter id) {
  float value = 0.0f;
  expect_zero(qor_vad_context_get_parameter(context, id, &value), "qor_vad_context_get_parameter");
  return value;
}

}  // namespace qor_sdk_wrapper
