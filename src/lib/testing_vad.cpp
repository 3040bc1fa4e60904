// Test hooks of the voice-activity classes: a Vad whose probabilities the test scripts.

#include <vector>

#include "include/qor_testing.h"
#include "sdk-wrapper/src/error.h"
#include "sdk-wrapper/src/vad.h"
#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/lib/testing.h"
#include "src/model/model.h"
#include "src/vad/vad.h"

namespace qor_sdk {

namespace {

// scripted_vad(model, scores): an uninitialised Vad over `model` (a voice-activity model)
// whose k-th hop after each initialisation or reset has the probability scores[k] (0.0 past
// the end), read as 32-bit floats.
constexpr call_frame::Param kScriptedParams[] = {{"model"}, {"scores"}};
constexpr call_frame::Signature kScripted{nullptr, "scripted_vad", kScriptedParams};

PyObject* scripted_vad(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&] {
    const auto values = kScripted.match(args, nargs, kw);
    model::ModelArg model =
        call_frame::convert("model", [&] { return model::ModelArg(values[0]); });
    call_frame::Ref seq =
        call_frame::checked(PySequence_Fast(values[1], "scores must be a sequence"));
    std::vector<float> scores;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      scores.push_back(call_frame::to_f32(PySequence_Fast_GET_ITEM(seq.get(), i)));
    }
    QorVad* handle = nullptr;
    const int32_t code =
        qor_testing_vad_create_scripted(&handle, model.handle(), scores.data(), scores.size());
    if (auto error = qor_sdk_wrapper::check(code)) throw *error;
    qor_sdk_wrapper::Vad vad(qor_sdk_wrapper::VadHandle(qor_sdk_wrapper::expect_handle(handle)));
    return vad::new_vad_object(std::move(vad));
  });
}

PyMethodDef kHooks[] = {
    {"scripted_vad", call_frame::fastcall(scripted_vad), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_vad_test_hooks(PyObject* hooks) {
  if (PyModule_AddFunctions(hooks, kHooks) < 0) call_frame::throw_python_error();
}

}  // namespace qor_sdk
