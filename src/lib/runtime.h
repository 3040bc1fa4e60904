#pragma once
// The process-wide async runtime as module initialisation sees it.

#include <Python.h>

#include "sdk-wrapper/src/async_runtime.h"

namespace qor_sdk {

// The first part of the module's execution: reads QOR_NUM_RUNTIME_THREADS (on every execution),
// and, unless the process already has a runtime, builds it, hands it to the asyncio bridge and
// registers `shutdown_runtime` (a function object bound to `module`, never placed in its
// namespace) with `atexit`. Returns 0, or -1 with the exception set.
int ensure_runtime(PyObject* module);

// The runtime, or null once `shutdown_runtime` has run (operations that need it must then be
// refused). Read it with the interpreter lock held and do not keep the pointer across a release
// of the lock: `shutdown_runtime` frees the runtime while the lock is released. In a child
// process forked after the runtime was built, the first call builds the child's own runtime
// with the same number of workers; when that fails it throws PythonError with RuntimeError set
// and the next call tries again.
qor_sdk_wrapper::AsyncRuntime* current_runtime();

// The runtime for a new call, under the same rules; RuntimeError once `shutdown_runtime` has
// run.
qor_sdk_wrapper::AsyncRuntime& runtime_for_call();

}  // namespace qor_sdk
