#pragma once
// The process-wide async runtime as module initialisation sees it.

#include <Python.h>

namespace qor_sdk {

// The first part of the module's execution: reads QOR_NUM_RUNTIME_THREADS (on every execution),
// and, unless the process already has a runtime, builds it, hands it to the asyncio bridge and
// registers `shutdown_runtime` (a function object bound to `module`, never placed in its
// namespace) with `atexit`. Returns 0, or -1 with the exception set.
int ensure_runtime(PyObject* module);

}  // namespace qor_sdk
