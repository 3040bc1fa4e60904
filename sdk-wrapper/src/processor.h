#pragma once
// Wrapper over the processor entries: the processor record that the synchronous Processor and
// its asynchronous twin share, and owned handles of the two context kinds it hands out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "include/qor.h"
#include "sdk-wrapper/src/error.h"

namespace qor_sdk_wrapper {

struct ProcessorDestroy {
  // Ends the processor's telemetry session first; may wait when it is the last live session.
  void operator()(QorProcessor* processor) const noexcept { qor_processor_destroy(processor); }
};
struct ProcessorContextDestroy {
  void operator()(QorProcessorContext* context) const noexcept {
    qor_processor_context_destroy(context);
  }
};
struct EnergyVadContextDestroy {
  void operator()(QorEnergyVadContext* context) const noexcept {
    qor_energy_vad_context_destroy(context);
  }
};

using ProcessorHandle = std::unique_ptr<QorProcessor, ProcessorDestroy>;
using ProcessorContextHandle = std::unique_ptr<QorProcessorContext, ProcessorContextDestroy>;
using EnergyVadContextHandle = std::unique_ptr<QorEnergyVadContext, EnergyVadContextDestroy>;

// One core processor and whether an initialisation of this record ever succeeded. Move-only;
// the handle is destroyed exactly once, when the record that holds it last goes (a shared
// cell may hold it for the asynchronous class).
class Processor {
 public:
  // The constructor: declares the wrapper's binding id 2 (without effect once the host binding has
  // declared its own) and creates a core processor over `model` with the telemetry record `otel`
  // (null takes every setting from the environment). A non-zero result code is thrown as its
  // SdkError (105, not an enhancement model: ModelTypeUnsupported); success without a handle is a
  // fault. Not initialised.
  Processor(const QorModel* model, const QorOtelConfig* otel);

  QorProcessor* handle() const noexcept { return handle_.get(); }
  bool initialized() const noexcept { return initialized_; }

  // Configures the core (allocates: control thread). Success sets the initialised flag; a
  // failure is returned and leaves the flag as it was, while the core itself counts as not
  // initialised until a later initialisation succeeds.
  [[nodiscard]] std::optional<SdkError> initialize(uint32_t sample_rate, size_t block_size,
                                                   bool variable_block_size);

  // Enhances `n` samples in place. Never initialised: NotInitialized without calling the
  // core. Neither allocates nor waits (audio thread); `audio` must not be null, also for
  // n = 0.
  [[nodiscard]] std::optional<SdkError> process(float* audio, size_t n);

  // Ends the telemetry session; may wait (control thread). A failure is a fault.
  void terminate_session();
  // Ends it without waiting: true when this call ended the last live session, whose wait
  // (wait_final_exports) is then the caller's. A failure is a fault.
  [[nodiscard]] bool terminate_session_nowait();

  // A new context of each kind. The core fails these only for null arguments (or, for the
  // energy detector, a pipeline without one, which no enhancement model has): a failure is a
  // fault.
  ProcessorContextHandle new_context() const;
  EnergyVadContextHandle new_energy_vad_context() const;

 private:
  ProcessorHandle handle_;
  bool initialized_ = false;
};

}  // namespace qor_sdk_wrapper
