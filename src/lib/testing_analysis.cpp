// Test hooks of the analysis classes: an AnalysisResult holding chosen scores.

#include "src/analyzer/analysis_result.h"
#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/lib/testing.h"

namespace qor_sdk {

namespace {

// analysis_result(values): a result whose seven scores are `values` (a sequence of seven
// numbers, each rounded to 32 bits).
constexpr call_frame::Param kValuesParams[] = {{"values"}};
constexpr call_frame::Signature kAnalysisResult{nullptr, "analysis_result", kValuesParams};

PyObject* analysis_result(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&] {
    const auto values = kAnalysisResult.match(args, nargs, kw);
    call_frame::Ref seq =
        call_frame::checked(PySequence_Fast(values[0], "values must be a sequence"));
    if (PySequence_Fast_GET_SIZE(seq.get()) != 7) {
      PyErr_SetString(PyExc_ValueError, "seven values expected");
      call_frame::throw_python_error();
    }
    float v[7];
    for (int i = 0; i < 7; ++i) v[i] = call_frame::to_f32(PySequence_Fast_GET_ITEM(seq.get(), i));
    return analyzer::new_analysis_result(
        QorAnalysisResult{v[0], v[1], v[2], v[3], v[4], v[5], v[6]});
  });
}

PyMethodDef kHooks[] = {
    {"analysis_result", call_frame::fastcall(analysis_result), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_analysis_test_hooks(PyObject* hooks) {
  if (PyModule_AddFunctions(hooks, kHooks) < 0) call_frame::throw_python_error();
}

}  // namespace qor_sdk
