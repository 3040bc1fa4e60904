#include "src/frame/classes.h"

#include <csignal>
#include <string>

#include "sdk-wrapper/src/fault.h"
#include "sdk-wrapper/src/global.h"
#include "src/frame/convert.h"

namespace qor_sdk::call_frame {

namespace {

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace

void wait_after_release() {
  // Letting the lock go is safe only at depth 1: any call of the module further down this
  // thread's stack may run a release that cannot let a forced unwind pass (a Ref's, say). While
  // the interpreter finalises, no other thread runs Python anyway.
  if (lock_depth() != 1 || interpreter_finalizing()) {
    while (!qor_sdk_wrapper::wait_final_exports(std::chrono::hours(1))) {
    }
    return;
  }
  for (;;) {
    bool over = false;
    {
      AllowThreads unlocked;
      over = qor_sdk_wrapper::wait_final_exports(kSignalCheckInterval);
    }
    if (over) return;
    // A release cannot raise, and running the handler here would leave its exception nowhere:
    // take the interrupt, give it back for the interpreter's next check, and stop waiting.
    if (PyOS_InterruptOccurred() != 0) {
      PyErr_SetInterruptEx(SIGINT);
      return;
    }
  }
}

void wait_final_exports_checking_signals() {
  wait_checking_signals(qor_sdk_wrapper::wait_final_exports);
}

PyTypeObject* LazyClass::get_or_create() {
  if (type_ != nullptr) return type_;
  PyObject* bases = nullptr;
  if (base_ != nullptr) {
    bases = PyTuple_Pack(1, *base_);
    if (bases == nullptr) return nullptr;
  }
  PyObject* created = PyType_FromSpecWithBases(spec_, bases);
  Py_XDECREF(bases);
  if (created == nullptr) return nullptr;
  if (complete_ != nullptr && !complete_(reinterpret_cast<PyTypeObject*>(created))) {
    // A half-made class is never handed out; the next lookup tries again.
    Py_DECREF(created);
    return nullptr;
  }
  // The reference is kept for the life of the process.
  type_ = reinterpret_cast<PyTypeObject*>(created);
  return type_;
}

PyTypeObject* LazyClass::get() {
  PyTypeObject* type = get_or_create();
  if (type == nullptr) {
    PyErr_Print();
    qor_sdk_wrapper::fault(std::string("An error occurred while initializing class ") + name_);
  }
  return type;
}

void check_instance(PyObject* object, LazyClass& cls) {
  if (PyObject_TypeCheck(object, cls.get())) return;
  if (object == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", cls.name());
    throw_python_error();
  }
  raise_not_instance(object, cls.name());
}

}  // namespace qor_sdk::call_frame
