#include "src/frame/classes.h"

#include <string>

#include "sdk-wrapper/src/fault.h"

namespace qor_sdk::frame {

PyTypeObject* LazyClass::get_or_create() noexcept {
  if (type_ != nullptr) return type_;
  PyObject* bases = nullptr;
  if (base_ != nullptr) {
    bases = PyTuple_Pack(1, *base_);
    if (bases == nullptr) return nullptr;
  }
  PyObject* created = PyType_FromSpecWithBases(spec_, bases);
  Py_XDECREF(bases);
  if (created == nullptr) return nullptr;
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

}  // namespace qor_sdk::frame
