#pragma once
// ProcessorAsync: the asynchronous twin of Processor. Initialisation, processing and session
// termination run on the worker pool under the object's asynchronous lock and return asyncio
// awaitables; the context getters block the caller until the lock is free.

#include <Python.h>

#include "sdk-wrapper/src/async_objects.h"
#include "src/frame/classes.h"

namespace qor_sdk::processor_async {

struct ProcessorAsyncFields {
  qor_sdk_wrapper::processor_async::ProcessorAsync object;

  // Ends the session without the wait for the final exports when no call holds the processor
  // any more (see EndsSessionOnRelease); otherwise the call that lets it go last ends it.
  bool terminate_session_nowait() { return object.terminate_session_nowait_if_unshared(); }
};

call_frame::LazyClass& processor_async_class();

}  // namespace qor_sdk::processor_async
