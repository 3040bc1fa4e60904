#pragma once
// Vad: the synchronous voice-activity detector backed by a dedicated VAD model.

#include <Python.h>

#include "sdk-wrapper/src/vad.h"
#include "src/frame/classes.h"
#include "src/frame/ref.h"

namespace qor_sdk::vad {

struct VadFields {
  qor_sdk_wrapper::Vad vad;  // its handle is never null in a live object

  // Ends the session without the wait for the final exports (see EndsSessionOnRelease).
  bool terminate_session_nowait() { return vad.terminate_session_nowait(); }
};

call_frame::LazyClass& vad_class();

// A new Vad that owns `vad` (released with it if the object cannot be made).
call_frame::Ref new_vad_object(qor_sdk_wrapper::Vad vad);

}  // namespace qor_sdk::vad
