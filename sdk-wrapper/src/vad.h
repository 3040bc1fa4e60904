#pragma once
// Wrapper over the voice-activity entries: the detector record shared by the synchronous and
// the asynchronous detector classes, and the reads of its contexts.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "include/qor.h"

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

// One core detector and whether an initialisation of it succeeded. Move-only: the handle is
// destroyed exactly once, by whichever record holds it last.
struct Vad {
  VadHandle handle;     // never null in a record made by create()
  bool initialized = false;

  // A new detector over `model` (a dedicated voice-activity model) with the telemetry record
  // `otel`, or the environment's settings when it is null. Throws the mapped SdkError of a
  // failing create (ModelTypeUnsupported for any other model kind); a null handle after
  // success is a fault. The detector starts uninitialised.
  static Vad create(const QorModel* model, const QorOtelConfig* otel);

  // Configures the detector. Success sets `initialized`; a failure is thrown as its SdkError
  // (AudioConfigUnsupported) and leaves the flag as it was, while the core itself counts as
  // uninitialised until a later initialisation succeeds.
  void initialize(uint32_t sample_rate, size_t block_size, bool variable_block_size);

  // Runs detection on `samples`, which the core copies first and never writes. Throws
  // SdkError NotInitialized without calling the core when no initialisation succeeded, the
  // mapped error of a failing call otherwise (AudioConfigMismatch for a block that does not
  // fit). Needs no interpreter lock; allocates nothing.
  void process(std::span<const float> samples) const;

  // Ends the telemetry session; may wait when it is the last live session. A failure is a
  // fault.
  void terminate_session() const;

  // A new context of the detector; a failure is a fault (a detector always has its decision
  // stage).
  VadContextHandle new_context() const;
};

// The current value of parameter `id` of a detector's context. A failure is a fault.
float vad_context_get_parameter(const QorVadContext* context, QorVadParameter id);

}  // namespace qor_sdk_wrapper
