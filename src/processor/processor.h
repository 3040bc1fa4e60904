#pragma once
// Processor: the synchronous enhancement class over one core processor.

#include <Python.h>

#include "sdk-wrapper/src/processor.h"
#include "src/frame/classes.h"

namespace qor_sdk::processor {

struct ProcessorFields {
  qor_sdk_wrapper::Processor processor;  // its handle is never null in a live object

  // Ends the session without the wait for the final exports (see EndsSessionOnRelease).
  bool terminate_session_nowait() { return processor.terminate_session_nowait(); }
};

call_frame::LazyClass& processor_class();

}  // namespace qor_sdk::processor
