#pragma once
// EnergyVadContext: controls and reads the energy-based voice-activity detector that runs
// inside an enhancement processor's pipeline, from any thread. Made only by
// Processor.get_energy_vad_context and ProcessorAsync.get_energy_vad_context.

#include <Python.h>

#include "include/qor.h"
#include "sdk-wrapper/src/processor.h"
#include "src/frame/classes.h"
#include "src/frame/ref.h"

namespace qor_sdk::energy_vad {

struct EnergyVadContextFields {
  qor_sdk_wrapper::EnergyVadContextHandle handle;  // never null in a live object
};

call_frame::LazyClass& energy_vad_context_class();

// A new EnergyVadContext that owns `handle` (not null). If the object cannot be made, the
// handle is destroyed with qor_energy_vad_context_destroy and the error raised (PythonError or
// a fault). Call with the interpreter lock held, inside a call frame.
call_frame::Ref wrap_energy_vad_context(QorEnergyVadContext* handle);
inline call_frame::Ref wrap_energy_vad_context(qor_sdk_wrapper::EnergyVadContextHandle handle) {
  return wrap_energy_vad_context(handle.release());
}

}  // namespace qor_sdk::energy_vad
