#include "src/frame/warn.h"

#include <Python.h>

#include "src/frame/frame.h"

namespace qor_sdk::frame {

void warn_deprecated(const char* message) {
  Ref warnings = checked(PyImport_ImportModule("warnings"));
  Ref builtins = checked(PyImport_ImportModule("builtins"));
  Ref category = checked(PyObject_GetAttrString(builtins.get(), "DeprecationWarning"));
  Ref warn = checked(PyObject_GetAttrString(warnings.get(), "warn"));
  Ref text = checked(PyUnicode_FromString(message));
  Ref result = checked(PyObject_CallFunctionObjArgs(warn.get(), text.get(), category.get(), nullptr));
}

}  // namespace qor_sdk::frame
