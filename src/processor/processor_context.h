#pragma once
// ProcessorContext: reads and writes a processor's parameters, requests a reset and reports
// its audio delay, from any thread. Made only by Processor.get_context and
// ProcessorAsync.get_context.

#include <Python.h>

#include "include/qor.h"
#include "sdk-wrapper/src/processor.h"
#include "src/frame/classes.h"
#include "src/frame/ref.h"

namespace qor_sdk::processor {

struct ProcessorContextFields {
  qor_sdk_wrapper::ProcessorContextHandle handle;  // never null in a live object
};

call_frame::LazyClass& processor_context_class();

// A new ProcessorContext that owns `handle` (not null). If the object cannot be made, the
// handle is destroyed with qor_processor_context_destroy and the error raised (PythonError or
// a fault). Call with the interpreter lock held, inside a call frame.
call_frame::Ref wrap_processor_context(QorProcessorContext* handle);
inline call_frame::Ref wrap_processor_context(qor_sdk_wrapper::ProcessorContextHandle handle) {
  return wrap_processor_context(handle.release());
}

}  // namespace qor_sdk::processor
