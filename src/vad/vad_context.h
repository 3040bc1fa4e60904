#pragma once
// VadContext: reads the decisions of a voice-activity detector and tunes it from any thread.
// Made only by Vad.get_context and VadAsync.get_context.

#include <Python.h>

#include "sdk-wrapper/src/vad.h"
#include "src/frame/classes.h"
#include "src/frame/ref.h"

namespace qor_sdk::vad {

struct VadContextFields {
  qor_sdk_wrapper::VadContextHandle handle;  // never null in a live object
};

call_frame::LazyClass& vad_context_class();

// A new VadContext that owns `handle` (never null). If the object cannot be made, the handle
// is destroyed (qor_vad_context_destroy) and the allocation's error raised (PythonError).
call_frame::Ref wrap_vad_context(qor_sdk_wrapper::VadContextHandle handle);

}  // namespace qor_sdk::vad
