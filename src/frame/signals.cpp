#include "src/frame/signals.h"

#include <cxxabi.h>

#include <atomic>
#include <new>

#include "sdk-wrapper/src/global.h"

namespace qor_sdk::call_frame {

namespace {

// The thread's current exception taken aside: none is set until restore(). Plain pointers: a
// forced unwind leaves them untouched, as the thread then holds no lock.
struct HeldError {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;

  void fetch() noexcept { PyErr_Fetch(&type, &value, &traceback); }
  void restore() noexcept {
    PyErr_Restore(type, value, traceback);
    type = value = traceback = nullptr;
  }
};

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// The interpreter's main thread, the only one that runs signal handlers. Learnt once, at
// import: asking the threading module during a call runs Python code, and with it any pending
// handler, whose exception would be lost to the question.
std::atomic<unsigned long> g_main_thread{0};

bool on_main_thread() noexcept {
  return g_main_thread.load(std::memory_order_relaxed) == PyThread_get_thread_ident();
}

// The owed wait, with the lock held, at the end of the thread's outermost call. A release made
// by a handler during the wait owes the same wait, which this one covers.
void make_owed_wait() {
  if (interpreter_finalizing()) {
    // No other thread runs Python now, and a thread that let the lock go could not take it
    // back.
    qor_sdk_wrapper::wait_final_exports_to_end();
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

// Run by the interpreter on the main thread at its next check, with the lock: the exception
// kept in `held` is raised there.
int raise_held_error(void* held) {
  auto* error = static_cast<HeldError*>(held);
  error->restore();
  delete error;
  return -1;
}

}  // namespace

void learn_main_thread() {
  Ref threading = checked(PyImport_ImportModule("threading"));
  Ref thread = checked(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  Ref ident = checked(PyObject_GetAttrString(thread.get(), "ident"));
  const unsigned long value = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) throw_python_error();
  g_main_thread.store(value, std::memory_order_relaxed);
}

void main_thread_is_this_one() noexcept {
  g_main_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
}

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
  HeldError own;
  if (failed) own.fetch();
  try {
    make_owed_wait();
    if (failed) own.restore();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
  }
  // The handler's exception ends the call, with the call's own one as its context.
  if (own.type != nullptr) {
    PyErr_NormalizeException(&own.type, &own.value, &own.traceback);
    if (own.traceback != nullptr) PyException_SetTraceback(own.value, own.traceback);
    HeldError raised;
    raised.fetch();
    PyErr_NormalizeException(&raised.type, &raised.value, &raised.traceback);
    if (raised.value != nullptr && own.value != nullptr) {
      PyException_SetContext(raised.value, own.value);  // takes the reference
      own.value = nullptr;
    }
    raised.restore();
    Py_XDECREF(own.type);
    Py_XDECREF(own.value);
    Py_XDECREF(own.traceback);
  }
  return false;
}

void wait_owed_at_release_end() {
  // A release may run while an exception propagates; handlers must not see it.
  HeldError propagating;
  propagating.fetch();
  try {
    make_owed_wait();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_error_from_current_exception();
    auto* held = new (std::nothrow) HeldError{};
    if (held != nullptr) held->fetch();
    if (held == nullptr || Py_AddPendingCall(raise_held_error, held) != 0) {
      // No memory, or the interpreter's queue is full: the exception can only be reported.
      if (held != nullptr) held->restore();
      delete held;
      PyErr_WriteUnraisable(nullptr);
    }
  }
  propagating.restore();
}

}  // namespace qor_sdk::call_frame
