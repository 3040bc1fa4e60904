#pragma once
// Class objects of the module: each is created from a PyType_Spec at most once per
// process (normally while the module is first initialised) and shared by every module object.
// Every class is created without the base-type flag (not subclassable from Python), without
// weak-reference support, and immutable: its attributes (methods, enumeration members) cannot
// be reassigned or deleted from Python.

#include <Python.h>

#include <concepts>
#include <new>
#include <utility>

#include "sdk-wrapper/src/fault.h"
#include "src/frame/frame.h"
#include "src/frame/signals.h"

namespace qor_sdk::call_frame {

class LazyClass {
 public:
  // Completes a class right after its creation (class attributes such as enumeration
  // members); returns false with an exception set on failure.
  using Complete = bool (*)(PyTypeObject* cls);

  // `name` is the class name ("Processor"); the PyType_Spec name must be "qor_sdk." + name.
  // `base` points at the base class variable (for example &PyExc_Exception), null for object.
  constexpr LazyClass(const char* name, PyType_Spec* spec, PyObject* const* base = nullptr,
                      Complete complete = nullptr)
      : name_(name), spec_(spec), base_(base), complete_(complete) {}

  const char* name() const noexcept { return name_; }

  // The class object, created now if needed; borrowed (kept for the process). Null with an
  // exception set if creation fails. The caller holds the interpreter lock.
  PyTypeObject* get_or_create();

  // For bodies: a class that cannot be created is reported through the interpreter and ends
  // the call as an internal fault "An error occurred while initializing class <name>".
  PyTypeObject* get();

 private:
  const char* name_;
  PyType_Spec* spec_;
  PyObject* const* base_;
  Complete complete_;
  PyTypeObject* type_ = nullptr;
};

// The instance layout of the ordinary classes: the object header, the class's fields, then
// the borrow flag.
template <class Fields>
struct Instance {
  PyObject_HEAD Fields fields;
  BorrowFlag borrow;
};

template <class Fields>
Instance<Fields>* instance(PyObject* object) noexcept {
  return reinterpret_cast<Instance<Fields>*>(object);
}

// Allocates an object of `cls` holding `fields` with a free borrow flag. If the allocation
// fails, `fields` stays with the caller (who releases it) and the allocation's error is raised.
template <class Fields>
Ref new_instance(PyTypeObject* cls, Fields&& fields) {
  PyObject* object = cls->tp_alloc(cls, 0);
  if (object == nullptr) throw_python_error();
  auto* self = instance<Fields>(object);
  new (&self->fields) Fields(std::move(fields));
  self->borrow = 0;
  return Ref::steal(object);
}

// Checks that an argument is an object of `cls`; otherwise raises TypeError
// "'<type>' object is not an instance of '<class>'" ("'None' is not an instance of '<class>'"
// for None).
void check_instance(PyObject* object, LazyClass& cls);

// An argument object of one of the module's classes, read under a shared borrow for the
// guard's lifetime.
template <class Fields>
class Borrowed {
 public:
  Borrowed(PyObject* object, LazyClass& cls)
      : self_((check_instance(object, cls), instance<Fields>(object))), borrow_(self_->borrow) {}

  const Fields& operator*() const noexcept { return self_->fields; }
  const Fields* operator->() const noexcept { return &self_->fields; }
  PyObject* object() const noexcept { return reinterpret_cast<PyObject*>(self_); }

 private:
  Instance<Fields>* self_;
  SharedBorrow borrow_;
};

// Fields of an object that owns a usage-telemetry session (processors, detectors, analyzers).
// Releasing such an object ends its session; when that ends the last live session of the
// process, the release owes the wait for the final exports, which can last an export time-out;
// it is made at the end of the thread's outermost call of the module, without the interpreter
// lock (owe_final_export_wait). `terminate_session_nowait()` ends the session without that
// wait and says whether it is owed.
template <class Fields>
concept EndsSessionOnRelease = requires(Fields& fields) {
  { fields.terminate_session_nowait() } -> std::same_as<bool>;
};

// terminate_session() of such an object: ends its session without the interpreter lock, then
// makes the wait that may be owed in slices that answer pending signals, so that Ctrl-C or
// another signal's handler ends it (the session still ends in the background).
template <EndsSessionOnRelease Fields>
void terminate_session_checking_signals(Fields& fields) {
  if (without_lock([&] { return fields.terminate_session_nowait(); })) {
    wait_final_exports_answering_signals();
  }
}

// Release function of an ordinary class: destroys the fields (which release what the object
// owns), frees the memory through the class's free slot and drops the class reference.
//
// Not noexcept: a thread that takes the interpreter lock back while the interpreter finalises
// is ended with a forced unwind (see AllowThreads), which must pass.
template <class Fields>
void instance_dealloc(PyObject* object) {
  call_release([object] {
    PyTypeObject* cls = Py_TYPE(object);
    bool wait_owed = false;
    if constexpr (EndsSessionOnRelease<Fields>) {
      wait_owed = instance<Fields>(object)->fields.terminate_session_nowait();
    }
    instance<Fields>(object)->fields.~Fields();
    if (cls->tp_free == nullptr) {
      qor_sdk_wrapper::fault("PyBaseObject_Type should have tp_free");
    }
    cls->tp_free(object);
    Py_DECREF(cls);
    if (wait_owed) owe_final_export_wait();
  });
}

}  // namespace qor_sdk::call_frame
