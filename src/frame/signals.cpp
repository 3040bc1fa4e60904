#include "src/frame/signals.h"

#include <cxxabi.h>

#include <new>

#include "sdk-wrapper/src/global.h"

namespace qor_sdk::call_frame {

namespace {

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Signal handlers run on the interpreter's main thread only. With the lock; never fails: when
// the answer cannot be had (the interpreter tearing its modules down), the thread runs none.
bool on_main_thread() noexcept {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  bool main = false;
  PyObject* threading = PyImport_ImportModule("threading");
  PyObject* thread = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
  PyObject* ident = thread ? PyObject_GetAttrString(thread, "ident") : nullptr;
  if (ident != nullptr) {
    const unsigned long value_read = PyLong_AsUnsignedLong(ident);
    main = !PyErr_Occurred() && value_read == PyThread_get_thread_ident();
  }
  Py_XDECREF(ident);
  Py_XDECREF(thread);
  Py_XDECREF(threading);
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return main;
}

// The wait for the final exports with the lock held, for where it cannot be let go.
void wait_final_exports_holding_lock() noexcept {
  while (!qor_sdk_wrapper::wait_final_exports(std::chrono::hours(1))) {
  }
}

// The owed wait, with the lock held, at the end of the thread's outermost call. A release made
// by a handler during the wait owes the same wait, which this one covers.
void make_owed_wait() {
  if (interpreter_finalizing()) {
    // No other thread runs Python now, and a thread that let the lock go could not take it
    // back.
    wait_final_exports_holding_lock();
  } else {
    try {
      wait_final_exports_answering_signals();
    } catch (PythonError&) {
      // The wait is abandoned, also what handlers owed meanwhile.
      (void)take_owed_wait();
      throw;
    }
  }
  (void)take_owed_wait();
}

// A handler's exception kept for the interpreter's next check.
struct KeptError {
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
};

// Run by the interpreter on the main thread at its next check, with the lock: the exception
// set here is raised there.
int raise_kept_error(void* kept) {
  auto* error = static_cast<KeptError*>(kept);
  PyErr_Restore(error->type, error->value, error->traceback);
  delete error;
  return -1;
}

}  // namespace

SignalCheck::SignalCheck()
    : main_thread_(on_main_thread()),
      next_check_(std::chrono::steady_clock::now() + kSignalCheckInterval) {}

bool SignalCheck::caught() {
  if (type_) return true;
  if (!main_thread_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_check_) return false;
  next_check_ = now + kSignalCheckInterval;
  AcquireLock lock;
  if (PyErr_CheckSignals() == 0) return false;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  type_ = Ref::steal(type);
  value_ = Ref::steal(value);
  traceback_ = Ref::steal(traceback);
  return true;
}

void SignalCheck::raise_if_caught() {
  if (!type_) return;
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  throw_python_error();
}

void SignalCheck::answer_pending() {
  raise_if_caught();
  if (main_thread_ && PyErr_CheckSignals() != 0) throw_python_error();
}

void wait_final_exports_answering_signals() {
  wait_answering_signals(qor_sdk_wrapper::wait_final_exports);
}

bool wait_owed_at_call_end(bool failed) {
  // The call's own exception is kept aside while handlers may run.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  if (failed) PyErr_Fetch(&type, &value, &traceback);
  try {
    make_owed_wait();
    if (failed) PyErr_Restore(type, value, traceback);
    return true;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
  }
  if (type != nullptr) {
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    PyObject *raised_type = nullptr, *raised = nullptr, *raised_traceback = nullptr;
    PyErr_Fetch(&raised_type, &raised, &raised_traceback);
    PyErr_NormalizeException(&raised_type, &raised, &raised_traceback);
    if (raised != nullptr && value != nullptr) {
      PyException_SetContext(raised, value);  // takes the reference
      value = nullptr;
    }
    PyErr_Restore(raised_type, raised, raised_traceback);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
  return false;
}

void wait_owed_at_release_end() {
  // A release may run while an exception propagates; handlers must not see it.
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  try {
    make_owed_wait();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    auto* kept = new (std::nothrow) KeptError{};
    if (kept != nullptr) PyErr_Fetch(&kept->type, &kept->value, &kept->traceback);
    if (kept == nullptr || Py_AddPendingCall(raise_kept_error, kept) != 0) {
      // No memory, or the interpreter's queue is full: the exception can only be reported.
      if (kept != nullptr) PyErr_Restore(kept->type, kept->value, kept->traceback);
      delete kept;
      PyErr_WriteUnraisable(nullptr);
    }
  }
  PyErr_Restore(type, value, traceback);
}

}  // namespace qor_sdk::call_frame
