// Module initialisation of qor_sdk: multi-phase, one execution slot, no per-module state.

#include <Python.h>

#include "src/lib/functions.h"

namespace qor_sdk {

namespace {

// Appends `name` to the module's __all__ (creating the list on first use), then sets the
// attribute. Takes a new reference to `value` and always releases it.
int add_name(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      Py_DECREF(value);
      return -1;
    }
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      Py_DECREF(value);
      return -1;
    }
  }
  PyObject* key = PyUnicode_FromString(name);
  int rc = key == nullptr ? -1 : PyList_Append(all, key);
  Py_XDECREF(key);
  Py_DECREF(all);
  if (rc == 0) rc = PyObject_SetAttrString(module, name, value);
  Py_DECREF(value);
  return rc;
}

int module_exec(PyObject* module) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  for (PyMethodDef* def = module_functions; def->ml_name != nullptr; ++def) {
    PyObject* function = PyCFunction_NewEx(def, module, module_name);
    if (add_name(module, def->ml_name, function) < 0) {
      Py_DECREF(module_name);
      return -1;
    }
  }
  Py_DECREF(module_name);
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "qor_sdk",
    "",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace qor_sdk

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_qor_sdk(void) {
  return PyModuleDef_Init(&qor_sdk::module_def);
}
