#pragma once
// Hooks for the module's test suite, compiled only into test builds (QOR_PYTHON_TEST_HOOKS).
// There they are added, as the hidden attribute `_testing` (not in __all__), only when the
// environment variable QOR_SDK_TEST_HOOKS is "1" at import.

#include <Python.h>

#include <cstdint>

namespace qor_sdk {

// Raises PythonError on failure.
void add_test_hooks(PyObject* module);

// Adds the hooks of the async runtime and the worker pool to the hooks module.
void add_runtime_test_hooks(PyObject* hooks);

// Adds the hooks of the asynchronous classes (job probe, lock waiters, record watch).
void add_async_test_hooks(PyObject* hooks);

// Adds the hooks of the model-dependent classes to the hooks module.
void add_model_test_hooks(PyObject* hooks);

// Adds the hooks of the analysis classes to the hooks module.
void add_analysis_test_hooks(PyObject* hooks);

// Adds the hooks of the voice-activity classes.
void add_vad_test_hooks(PyObject* hooks);

// Adds the hooks of the downloader.
void add_download_test_hooks(PyObject* hooks);

// Adds the reader of the type-stub records.
void add_stub_test_hooks(PyObject* hooks);

// Called by Processor.process and Vad.process right before their core calls, without the
// interpreter lock. When a test has armed it with `park_next_process()`, the call waits at the
// borrow gate (seen by `wait_held()`) until `open_gate()`, so a test can act while the object
// is busy; otherwise it returns at once.
void park_process_call() noexcept;

// Called by Processor.process right after its core call with the call's duration, which the
// overhead benchmark reads back with `core_call_time()` (calls and nanoseconds since the last
// read).
void count_core_call(int64_t nanoseconds) noexcept;

}  // namespace qor_sdk
