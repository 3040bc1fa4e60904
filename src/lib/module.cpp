// Module initialisation of qor_sdk: multi-phase, one execution slot, no per-module state.
// Class objects are made once per process and shared by every module object (a re-import
// gets new function objects and the same classes).

#include <Python.h>

#include "src/frame/frame.h"
#include "src/frame/signals.h"
#include "src/lib/classes.h"
#include "src/lib/functions.h"
#include "src/lib/runtime.h"

#if QOR_PYTHON_TEST_HOOKS
#include <cstdlib>
#include <cstring>

#include "src/lib/testing.h"
#endif

namespace qor_sdk {

namespace {

using call_frame::Ref;

// Appends `name` to the module's __all__ (creating the list on first use), then sets the
// attribute.
void add_name(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) call_frame::throw_python_error();
    PyErr_Clear();
    all = call_frame::checked(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) call_frame::throw_python_error();
  }
  Ref key = call_frame::checked(PyUnicode_FromString(name));
  if (PyList_Append(all.get(), key.get()) < 0) call_frame::throw_python_error();
  if (PyObject_SetAttrString(module, name, value) < 0) call_frame::throw_python_error();
}

// The classes, the runtime and the lock bookkeeping exist once per process and assume the main
// interpreter: objects shared between interpreters, and taking the lock through the main
// interpreter's thread states while a subinterpreter's is current (which deadlocks), rule any
// other interpreter out. Refused before anything is built.
void refuse_subinterpreter() {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return;
  PyErr_SetString(PyExc_ImportError,
                  "qor_sdk can only be imported in the main interpreter, not in a "
                  "subinterpreter");
  call_frame::throw_python_error();
}

int module_exec(PyObject* module) {
  return call_frame::call_status([module] {
    refuse_subinterpreter();
    call_frame::learn_main_thread();

    // First the async runtime: built once per process, with shutdown_runtime registered
    // with atexit; the thread-count variable is read on every execution.
    if (ensure_runtime(module) < 0) call_frame::throw_python_error();

    // Then the module functions.
    Ref module_name = call_frame::checked(PyModule_GetNameObject(module));
    for (PyMethodDef* def = module_functions; def->ml_name != nullptr; ++def) {
      Ref function = call_frame::checked(PyCFunction_NewEx(def, module, module_name.get()));
      add_name(module, def->ml_name, function.get());
    }

    // Then the classes, the exception classes last.
    for (call_frame::LazyClass* cls : module_classes()) {
      PyTypeObject* type = cls->get_or_create();
      if (type == nullptr) call_frame::throw_python_error();
      add_name(module, cls->name(), reinterpret_cast<PyObject*>(type));
    }

#if QOR_PYTHON_TEST_HOOKS
    // Hidden hooks for the test suite, only when it asks for them at import. The installed
    // module is built without them.
    const char* hooks = std::getenv("QOR_SDK_TEST_HOOKS");
    if (hooks != nullptr && std::strcmp(hooks, "1") == 0) add_test_hooks(module);
#endif
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_multiple_interpreters
    // Said to interpreters that read it, so that one which runs its own interpreter lock
    // refuses the import itself, as refuse_subinterpreter() refuses it everywhere else.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "qor_sdk", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace qor_sdk

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_qor_sdk(void) {
  return PyModuleDef_Init(&qor_sdk::module_def);
}
