/*
 * Implements the module's free functions and ties each one to its Python description. A
 * stubs::Method constant feeds both the function's method table row and its type-stub record. The
 * bodies run inside call_frame::call, which turns the Ref they return into the PyObject* the
 * interpreter expects. analyzer_pair is only listed here, its body and description belonging to
 * the analyzer.
 */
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

constexpr const char kGetSdkVersionDoc[] =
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
    "Returns the model version number compatible with this SDK build.\n"
    "\n"
    "Returns:\n"
    "    The compatible model version number.";

// Constexpr at namespace scope because method_row takes it as a template argument, which needs a
// constant with static storage.
constexpr stubs::Method kGetSdkVersion{
    "get_sdk_version", {}, stubs::kStr, kGetSdkVersionDoc, stubs::MethodKind::kFunction};
constexpr stubs::Method kGetCompatibleModelVersion{"get_compatible_model_version",
                                                   {},
                                                   stubs::kInt,
                                                   kGetCompatibleModelVersionDoc,
                                                   stubs::MethodKind::kFunction};

PyObject* get_sdk_version(PyObject*, PyObject*) {
  return call_frame::call([] {
    std::string_view version = qor_sdk_wrapper::sdk_version();
    // The length is passed along because a string_view need not end in a null byte. Strict
    // decoding fails on invalid bytes rather than replacing them.
    PyObject* text =
        PyUnicode_DecodeUTF8(version.data(), static_cast<Py_ssize_t>(version.size()), "strict");
    // The failed decode leaves an exception set, and returning a value with it still set would
    // make the interpreter raise SystemError.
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

// The host binding's hook, not public API: no docstring.
constexpr stubs::Param kIdParam[] = {{"id", stubs::kInt}};
constexpr stubs::Method kSetSdkId{"set_sdk_id", kIdParam, stubs::kNone, nullptr,
                                  stubs::MethodKind::kFunction};
// Derived from the same record as the stub, so the arguments accepted at run time follow the
// declared ones.
constexpr call_frame::Signature kSetSdkIdArgs = call_frame::signature_of<kSetSdkId>(nullptr);

PyObject* set_sdk_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame::call([&] {
    const auto values = kSetSdkIdArgs.match(args, nargs, kwnames);
    // The conversion finishes before the SDK is touched, so an id that fails to convert changes
    // nothing there.
    uint32_t id = call_frame::convert("id", [&] { return call_frame::to_u32(values[0]); });
    qor_sdk_wrapper::set_sdk_id(id);
    return call_frame::none();
  });
}

// Type-stub records, in the stub file's order.
stubs::Function get_sdk_version_stub{kGetSdkVersion};
stubs::Function get_compatible_model_version_stub{kGetCompatibleModelVersion};
// Comes before set_sdk_id here, the reverse of their order in module_functions.
stubs::Function analyzer_pair_stub{analyzer::kAnalyzerPair};
stubs::Function set_sdk_id_stub{kSetSdkId};

}  // namespace

// Function objects keep pointers to their rows, so the table has static storage. The interpreter
// reads up to the null name, so new rows go before the last one.
PyMethodDef module_functions[] = {
    call_frame::method_row<kGetSdkVersion>(get_sdk_version),
    call_frame::method_row<kGetCompatibleModelVersion>(get_compatible_model_version),
    call_frame::method_row<kSetSdkId>(set_sdk_id),
    call_frame::method_row<analyzer::kAnalyzerPair>(analyzer::analyzer_pair),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace qor_sdk
