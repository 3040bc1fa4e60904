#include "src/lib/functions.h"

#include <string_view>

#include "sdk-wrapper/src/global.h"

namespace qor_sdk {

namespace {

PyObject* get_sdk_version(PyObject*, PyObject*) {
  std::string_view version = qor_sdk_wrapper::sdk_version();
  PyObject* text = PyUnicode_DecodeUTF8(version.data(), static_cast<Py_ssize_t>(version.size()),
                                        "strict");
  if (text == nullptr) {
    // A version that is not UTF-8 is reported as "unknown", never as an error.
    PyErr_Clear();
    return PyUnicode_FromString("unknown");
  }
  return text;
}

PyObject* get_compatible_model_version(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLong(qor_sdk_wrapper::compatible_model_version());
}

constexpr const char kGetSdkVersionDoc[] =
    "get_sdk_version()\n--\n\n"
    "Returns the version of the Kestrova core SDK library used by this package.\n"
    "\n"
    "Note:\n"
    "    This is not necessarily the same as this package's version.\n"
    "\n"
    "Returns:\n"
    "    The library version as a string.\n"
    "\n"
    "Example:\n"
    "    >>> version = qor.get_sdk_version()\n"
    "    >>> print(f\"Kestrova SDK version: {version}\")";

constexpr const char kGetCompatibleModelVersionDoc[] =
    "get_compatible_model_version()\n--\n\n"
    "Returns the model version number compatible with this SDK build.\n"
    "\n"
    "Returns:\n"
    "    The compatible model version number.";

}  // namespace

PyMethodDef module_functions[] = {
    {"get_sdk_version", get_sdk_version, METH_NOARGS, kGetSdkVersionDoc},
    {"get_compatible_model_version", get_compatible_model_version, METH_NOARGS,
     kGetCompatibleModelVersionDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace qor_sdk
