// Compiled, not run: the argument array of a method body takes its size from the method's
// record. QOR_ARGS_CASE selects the use: 0 is the form every body uses and must compile; 1
// holds the matched arguments in fewer slots than the record has parameters, 2 hands the
// matcher an array whose size is written by hand. Neither may compile, since the matcher would
// otherwise write past the array.

#include <Python.h>

#include <array>
#include <type_traits>

#include "src/frame/args.h"

namespace {

namespace call_frame = qor_sdk::call_frame;
namespace stubs = call_frame::stubs;

constexpr stubs::Param kParams[] = {{"a", stubs::kInt}, {"b", stubs::kInt}, {"c", stubs::kInt}};
constexpr stubs::Method kRecord{"three", kParams, stubs::kNone, nullptr,
                                stubs::MethodKind::kFunction};
constexpr call_frame::Signature kArgs = call_frame::signature_of<kRecord>(nullptr);

}  // namespace

PyObject* qor_args_values_check(PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
#if QOR_ARGS_CASE == 0
  static_assert(std::is_same_v<decltype(kArgs), const call_frame::Signature<3>>);
  const auto values = kArgs.match(args, nargs, kw);
  static_assert(std::is_same_v<decltype(values), const std::array<PyObject*, 3>>);
  return values[2];
#elif QOR_ARGS_CASE == 1
  const std::array<PyObject*, 2> values = kArgs.match(args, nargs, kw);
  return values[1];
#elif QOR_ARGS_CASE == 2
  PyObject* values[2];
  kArgs.match(args, nargs, kw, values);
  return values[1];
#else
#error "QOR_ARGS_CASE must be 0, 1 or 2"
#endif
}
