#include "src/lib/functions.h"

#include <string_view>

#include "sdk-wrapper/src/global.h"
#include "src/analyzer/analyzer.h"
#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/stubs.h"

namespace qor_sdk {

namespace {

using call_frame::Ref;
namespace stubs = call_frame::stubs;

PyObject* get_sdk_version(PyObject*, PyObject*) {
  return call_frame::call([] {
    std::string_view version = qor_sdk_wrapper::sdk_version();
    PyObject* text =
        PyUnicode_DecodeUTF8(version.data(), static_cast<Py_ssize_t>(version.size()), "strict");
    if (text == nullptr) {
      // A version that is not UTF-8 is reported as "unknown", never as an error.
      PyErr_Clear();
      return call_frame::from_text("unknown");
    }
    return Ref::steal(text);
  });
}

PyObject* get_compatible_model_version(PyObject*, PyObject*) {
  return call_frame::call(
      [] { return call_frame::from_u32(qor_sdk_wrapper::compatible_model_version()); });
}

constexpr call_frame::Param kSetSdkIdParams[] = {{"id"}};
constexpr call_frame::Signature kSetSdkId{"set_sdk_id()", kSetSdkIdParams};

PyObject* set_sdk_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame::call([&] {
    PyObject* values[1];
    kSetSdkId.match(args, nargs, kwnames, values);
    uint32_t id = call_frame::convert("id", [&] { return call_frame::to_u32(values[0]); });
    qor_sdk_wrapper::set_sdk_id(id);
    return call_frame::none();
  });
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

constexpr const char kSetSdkIdDoc[] = "set_sdk_id(id)\n--\n\n";

// Type-stub records. set_sdk_id has none: it is the host binding's hook, not public API.
constexpr stubs::Type kCollector = stubs::own("Collector");
constexpr stubs::Type kAnalyzer = stubs::own("Analyzer");
constexpr stubs::Param kAnalyzerPairStubParams[] = {{"model", stubs::own("Model")}};
stubs::Function get_sdk_version_stub{"get_sdk_version", {}, stubs::kStr, kGetSdkVersionDoc};
stubs::Function get_compatible_model_version_stub{
    "get_compatible_model_version", {}, stubs::kInt, kGetCompatibleModelVersionDoc};
stubs::Function analyzer_pair_stub{"analyzer_pair", kAnalyzerPairStubParams,
                                   stubs::tuple(kCollector, kAnalyzer), analyzer::kAnalyzerPairDoc};

}  // namespace

PyMethodDef module_functions[] = {
    {"get_sdk_version", get_sdk_version, METH_NOARGS, kGetSdkVersionDoc},
    {"get_compatible_model_version", get_compatible_model_version, METH_NOARGS,
     kGetCompatibleModelVersionDoc},
    {"set_sdk_id", call_frame::fastcall(set_sdk_id), METH_FASTCALL | METH_KEYWORDS, kSetSdkIdDoc},
    {"analyzer_pair", call_frame::fastcall(analyzer::analyzer_pair), METH_FASTCALL | METH_KEYWORDS,
     analyzer::kAnalyzerPairDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace qor_sdk
