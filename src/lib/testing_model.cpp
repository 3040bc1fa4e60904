// Test hooks of the model-dependent classes: an object that keeps its Model the way a class
// holding core handles does, and the core record an OtelConfig turns into.

#include <utility>

#include "src/frame/args.h"
#include "src/frame/classes.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/lib/testing.h"
#include "src/model/model.h"
#include "src/otel_config/otel_config.h"

namespace qor_sdk {

namespace {

using call_frame::Param;
using call_frame::Ref;

// Stands in for a core handle: calls `on_release()` when released, so a test sees what is
// still alive at that moment.
class ReleaseProbe {
 public:
  explicit ReleaseProbe(Ref on_release) : on_release_(std::move(on_release)) {}
  ReleaseProbe(ReleaseProbe&&) noexcept = default;
  ~ReleaseProbe() {
    if (!on_release_) return;
    PyObject* result = PyObject_CallNoArgs(on_release_.get());
    if (result == nullptr) PyErr_WriteUnraisable(on_release_.get());
    Py_XDECREF(result);
  }

 private:
  Ref on_release_;
};

using HolderFields = model::WithModel<ReleaseProbe>;

constexpr Param kHolderParams[] = {{"model"}, {"on_release"}};
constexpr call_frame::Signature kHolderNew{"ModelHolder", "__new__", kHolderParams};

PyObject* holder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_frame::call([&] {
    const auto values = kHolderNew.match(args, kwargs);
    model::ModelArg model =
        call_frame::convert("model", [&] { return model::ModelArg(values[0]); });
    HolderFields fields{model::ModelRef(model), ReleaseProbe(Ref::borrow(values[1]))};
    return call_frame::new_instance(type, std::move(fields));
  });
}

PyType_Slot kHolderSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(holder_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_frame::instance_dealloc<HolderFields>)},
    {0, nullptr},
};

PyType_Spec kHolderSpec = {"qor_sdk.ModelHolder",
                           static_cast<int>(sizeof(call_frame::Instance<HolderFields>)), 0,
                           Py_TPFLAGS_DEFAULT, kHolderSlots};

call_frame::LazyClass holder_class{"ModelHolder", &kHolderSpec};

// otel_record(config): the core record as (enable byte, session id bytes or None, interval).
constexpr Param kConfigParams[] = {{"config"}};
constexpr call_frame::Signature kOtelRecord{nullptr, "otel_record", kConfigParams};

PyObject* otel_record(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&] {
    const auto values = kOtelRecord.match(args, nargs, kw);
    otel_config::OtelConfigFields copy =
        call_frame::convert("config", [&] { return otel_config::otel_config_arg(values[0]); });
    otel_config::CoreOtelConfig core(std::move(copy));
    const QorOtelConfig* record = core.get();
    Ref session = record->session_id == nullptr
                      ? call_frame::none()
                      : call_frame::checked(PyBytes_FromString(record->session_id));
    return call_frame::checked(
        Py_BuildValue("(iOI)", record->enable, session.get(), record->export_interval_ms));
  });
}

PyMethodDef kHooks[] = {
    {"otel_record", call_frame::fastcall(otel_record), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void add_model_test_hooks(PyObject* hooks) {
  if (PyModule_AddFunctions(hooks, kHooks) < 0) call_frame::throw_python_error();
  PyTypeObject* holder = holder_class.get_or_create();
  if (holder == nullptr) call_frame::throw_python_error();
  if (PyModule_AddObjectRef(hooks, "ModelHolder", reinterpret_cast<PyObject*>(holder)) < 0) {
    call_frame::throw_python_error();
  }
}

}  // namespace qor_sdk
