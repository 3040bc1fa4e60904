#pragma once
// Wrapper over the voice-activity entries: the detector record shared by the synchronous and
// the asynchronous detector classes, and the reads of its contexts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "include/qor.h"
#include "sdk-wrapper/src/error.h"

namespace qor_sdk_wrapper {

struct VadDestroy {
  // Ends the detector's telemetry session; may wait when it is the last live session.
  void operator()(QorVad* vad) const noexcept { qor_vad_destroy(vad); }
};
struct VadContextDestroy {
  void operator()(QorVadContext* context) const noexcept { qor_vad_context_destroy(context); }
};

using VadHandle = std::unique_ptr<QorVad, VadDestroy>;
using VadContextHandle = std::unique_ptr<QorVadContext, VadContextDestroy>;

// One core detector and whether an initialisation of this record ever succeeded. Move-only;
// the handle is destroyed exactly once, when the record that holds it last goes (a shared
// cell may hold it for the asynchronous class).
class Vad {
 public:
  // The constructor: declares the wrapper's binding id 2 (without effect once the host binding has
  // declared its own) and creates a core detector over `model` (a dedicated voice-activity model)
  // with the telemetry record `otel` (null takes every setting from the environment). A non-zero
  // result code is thrown as its SdkError (105, any other model kind: ModelTypeUnsupported);
  // success without a handle is a fault. Not initialised.
  Vad(const QorModel* model, const QorOtelConfig* otel);
  // Adopts a detector created elsewhere (never null), not initialised.
  explicit Vad(VadHandle handle) noexcept : handle_(std::move(handle)) {}

  QorVad* handle() const noexcept { return handle_.get(); }
  bool initialized() const noexcept { return initialized_; }

  // Configures the core (allocates: control thread). Success sets the initialised flag; a
  // failure is returned and leaves the flag as it was, while the core itself counts as not
  // initialised until a later initialisation succeeds.
  [[nodiscard]] std::optional<SdkError> initialize(uint32_t sample_rate, size_t block_size,
                                                   bool variable_block_size);

  // Runs detection on `n` samples, which the core copies first and never writes. Never
  // initialised: NotInitialized without calling the core. Neither allocates nor waits (audio
  // thread); `audio` must not be null, also for n = 0.
  [[nodiscard]] std::optional<SdkError> process(const float* audio, size_t n);

  // Ends the telemetry session; may wait (control thread). A failure is a fault.
  void terminate_session();
  // Ends it without waiting: true when this call ended the last live session, whose wait
  // (wait_final_exports) is then the caller's. A failure is a fault.
  [[nodiscard]] bool terminate_session_nowait();

  // A new context. The core fails this only for null arguments or a detector without its
  // decision stage, which no voice-activity model gives: a failure is a fault.
  VadContextHandle new_context() const;

 private:
  VadHandle handle_;
  bool initialized_ = false;
};

// The current value of parameter `id` of a detector's context. A failure is a fault.
float vad_context_get_parameter(const QorVadContext* context, QorVadParameter id);

}  // namespace qor_sdk_wrapper
