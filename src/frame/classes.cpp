/*
 * Creates a class object on first need, keeps it, and checks arguments against it. get_or_create()
 * leaves a failure as a Python exception, while get(), which check_instance() uses, turns it into
 * a fault, so it is not mistaken for a wrong argument.
 */
#include "src/frame/classes.h"

#include <string>

#include "sdk-wrapper/src/fault.h"
#include "src/frame/convert.h"

namespace qor_sdk::call_frame {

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
    // Printing also clears the exception, so none is pending when the fault is raised.
    PyErr_Print();
    qor_sdk_wrapper::fault(std::string("An error occurred while initializing class ") + name_);
  }
  return type;
}

void check_instance(PyObject* object, LazyClass& cls) {
  if (PyObject_TypeCheck(object, cls.get())) return;
  // The general text would call it a 'NoneType' object.
  if (object == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", cls.name());
    throw_python_error();
  }
  raise_not_instance(object, cls.name());
}

}  // namespace qor_sdk::call_frame
