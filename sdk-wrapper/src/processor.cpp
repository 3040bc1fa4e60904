/*
 * Forwards each operation of a processor to the core's C functions and turns their result codes
 * into C++ outcomes. Initialisation and processing return an error to the caller, while session
 * ends and context creation pass their codes to the expect helpers. The core object is created in
 * the constructor, but audio is let through only after one initialisation has succeeded.
 */
#include "sdk-wrapper/src/processor.h"

#include "sdk-wrapper/src/model_object.h"

namespace qor_sdk_wrapper {

Processor::Processor(const QorModel* model, const QorOtelConfig* otel)
    : handle_(create_model_object(&qor_processor_create, model, otel)) {}

std::optional<SdkError> Processor::initialize(uint32_t sample_rate, size_t block_size,
                                              bool variable_block_size) {
  auto error =
      check(qor_processor_initialize(handle_.get(), sample_rate, block_size, variable_block_size));
  // Only ever set, never cleared: after a success followed by a failed initialisation, process()
  // still calls the core and returns whatever error it reports.
  if (!error) initialized_ = true;
  return error;
}

std::optional<SdkError> Processor::process(float* audio, size_t n) {
  if (!initialized_) return SdkError(SdkError::Kind::NotInitialized);
  return check(qor_processor_process(handle_.get(), audio, n));
}

void Processor::terminate_session() {
  expect_zero(qor_processor_terminate_session(handle_.get()), "qor_processor_terminate_session");
}

bool Processor::terminate_session_nowait() {
  bool wait_owed = false;
  expect_zero(qor_processor_terminate_session_nowait(handle_.get(), &wait_owed),
              "qor_processor_terminate_session_nowait");
  return wait_owed;
}

ProcessorContextHandle Processor::new_context() const {
  QorProcessorContext* context = nullptr;
  // The code is checked before the pointer, and the returned handle then owns the context.
  expect_ok(qor_processor_context_create(&context, handle_.get()));
  return ProcessorContextHandle(expect_handle(context));
}

EnergyVadContextHandle Processor::new_energy_vad_context() const {
  QorEnergyVadContext* context = nullptr;
  expect_ok(qor_energy_vad_context_create(&context, handle_.get()));
  return EnergyVadContextHandle(expect_handle(context));
}

}  // namespace qor_sdk_wrapper
