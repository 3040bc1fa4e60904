#include "src/frame/warn.h"

#include <Python.h>

#include "src/frame/frame.h"

namespace qor_sdk::call_frame {

void warn_deprecated(const char* message) {
  // Looked up by name, as Python code calling warnings.warn would, so the filters and the
  // category are the ones in effect at this moment.
  Ref warnings = checked(PyImport_ImportModule("warnings"));
  Ref builtins = checked(PyImport_ImportModule("builtins"));
  Ref category = checked(PyObject_GetAttrString(builtins.get(), "DeprecationWarning"));
  Ref warn = checked(PyObject_GetAttrString(warnings.get(), "warn"));
  Ref text = checked(PyUnicode_FromString(message));
  checked(PyObject_CallFunctionObjArgs(warn.get(), text.get(), category.get(), nullptr));
}

}  // namespace qor_sdk::call_frame
