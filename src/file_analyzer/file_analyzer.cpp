// FileAnalyzer: the constructor keeps the Model and owns one collector/analyzer pair; analyze()
// runs every window without the interpreter lock under an exclusive borrow, answering signals.

#include "src/file_analyzer/file_analyzer.h"

#include <functional>
#include <optional>
#include <vector>

#include "sdk-wrapper/src/file_analyzer.h"
#include "sdk-wrapper/src/global.h"
#include "src/analyzer/analysis_result.h"
#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/numpy.h"
#include "src/frame/signals.h"
#include "src/frame/stubs.h"
#include "src/model/model.h"

namespace qor_sdk::file_analyzer {

namespace {

namespace stubs = call_frame::stubs;
using call_frame::Ref;
// Released in order: the pair's collector, its analyzer, then the Model reference.
struct Fields : model::WithModel<qor_sdk_wrapper::FileAnalyzer> {
  using WithModel::WithModel;
  // Ends the session without the wait for the final exports (see EndsSessionOnRelease).
  bool terminate_session_nowait() { return handles.terminate_session_nowait(); }
};
using Object = call_frame::Instance<Fields>;

// The record feeds the matcher, the class docstring and the type stub alike, so renaming the
// parameter here also changes the keyword callers must use.
constexpr stubs::Param kModelParam[] = {{"model", stubs::own("Model")}};
constexpr stubs::Method kNew{"__new__", kModelParam, stubs::own("FileAnalyzer"), nullptr,
                             stubs::MethodKind::kConstructor};
constexpr call_frame::Signature kNewArgs = call_frame::signature_of<kNew>("FileAnalyzer");

PyObject* file_analyzer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_frame::call([&] {
    const auto values = kNewArgs.match(args, kwargs);
    model::ModelArg model =
        call_frame::convert("model", [&] { return model::ModelArg(values[0]); });
    // Reached only once the model argument has converted, so a call with a bad argument leaves the
    // id as it was.
    qor_sdk_wrapper::set_sdk_id(3);
    // Braces evaluate left to right, so the Model reference exists before the FileAnalyzer handle
    // is built; if that constructor throws, unwinding releases the reference.
    Fields fields{model::ModelRef(model), qor_sdk_wrapper::FileAnalyzer(model.handle())};
    return call_frame::new_instance(type, std::move(fields));
  });
}

// The order here fixes the indexes into `values` in analyze(). A parameter without a fallback is
// required, and kDefaultNone is recognised by its address, so step_samples needs exactly that
// pointer to be optional.
constexpr stubs::Param kAnalyzeParams[] = {
    {"audio", stubs::kAudio},
    {"sample_rate", stubs::kInt},
    {"step_samples", stubs::kOptionalInt, &stubs::kDefaultNone},
};
constexpr stubs::Type kResult = stubs::own("AnalysisResult");
constexpr stubs::Method kAnalyze{"analyze", kAnalyzeParams, stubs::list(kResult), nullptr};
constexpr call_frame::Signature kAnalyzeArgs = call_frame::signature_of<kAnalyze>("FileAnalyzer");

PyObject* analyze(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame::call([&] {
    Object* object = call_frame::instance<Fields>(self);
    // Taken before the arguments are read and held until the list is built, so it covers the
    // stretch without the interpreter lock, when another thread could call into the same object.
    call_frame::ExclusiveBorrow borrow(object->borrow);
    const auto values = kAnalyzeArgs.match(args, nargs, kwnames);
    // Arguments are converted in parameter order while the lock is still held, so with several bad
    // ones the first is reported.
    const call_frame::F32Array audio =
        call_frame::convert("audio", [&] { return call_frame::to_f32_array(values[0]); });
    const uint32_t rate =
        call_frame::convert("sample_rate", [&] { return call_frame::to_u32(values[1]); });
    // Stays empty when the argument is omitted or None, because the matcher leaves a null slot for
    // both. An explicit 0 is passed on as 0 and does not count as omitted.
    std::optional<uint64_t> step;
    if (values[2] != nullptr)
      step = call_frame::convert("step_samples", [&] { return call_frame::to_u64(values[2]); });

    Fields& fields = object->fields;
    const QorModel* model = fields.model.handle();
    // A pending signal's handler runs while the analysis goes on; the exception it raises stops
    // the analysis and is raised by the call.
    call_frame::SignalCheck signals;
    // Left empty when signals.answers() is false. The lambda holds a reference to `signals`, which
    // therefore has to outlive the analysis.
    std::function<bool()> stop;
    if (signals.answers()) stop = [&signals] { return signals.caught(); };
    // Results come back as plain structs, since Python objects cannot be made without the lock.
    // `scratch` lives in the lambda because the samples handed to analyze() may lie in it until
    // that call returns.
    const std::vector<QorAnalysisResult> results = call_frame::without_lock([&] {
      std::vector<float> scratch;
      return fields.handles.analyze(model, audio.in_place_or_gathered(scratch), rate, step, stop);
    });
    // Checked before the list is built, so the results of a stopped analysis are dropped and its
    // exception is raised.
    signals.raise_if_caught();
    // The list starts with null slots, and PyList_SET_ITEM takes over the reference that release()
    // gives up. If making an item throws halfway, dropping the list frees the items stored so far
    // and skips the null slots.
    Ref list = call_frame::checked(PyList_New(static_cast<Py_ssize_t>(results.size())));
    for (std::size_t i = 0; i < results.size(); ++i) {
      Ref item = analyzer::new_analysis_result(results[i]);
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
  });
}

// The class keeps pointers into this table, so it needs static storage. The null row ends it.
PyMethodDef kMethods[] = {
    call_frame::method_row<kAnalyze>(analyze),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kClassBody[] =
    "Convenience wrapper around a Collector and Analyzer pair for audio already in memory.\n"
    "\n"
    "Each analyze() call configures the collector for mono input with the model's optimal\n"
    "block size at the given sample rate, and analyses independent five-second windows whose\n"
    "starts advance by step_samples (one window when not given). For streaming analysis use\n"
    "analyzer_pair() directly.\n"
    "\n"
    "Args:\n"
    "    model: An analysis model.\n"
    "\n"
    "Raises:\n"
    "    ModelTypeUnsupportedError: If the model is not an analysis model.";

constexpr const char* kClassDoc = stubs::class_doc<kNew, kClassBody>();

// Type-stub records.
constexpr stubs::Method kMethodStubs[] = {kNew, kAnalyze};
stubs::Class class_stub{"FileAnalyzer", kClassDoc, {}, {}, {}};
stubs::MethodBlock methods_stub{"FileAnalyzer", kMethodStubs};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(file_analyzer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_frame::instance_dealloc<Fields>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// The size must be that of the same Instance<Fields> that new_instance fills and instance_dealloc
// destroys, as both place the fields and the borrow flag by that layout.
PyType_Spec kSpec = {"qor_sdk.FileAnalyzer", static_cast<int>(sizeof(Object)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

}  // namespace

call_frame::LazyClass& file_analyzer_class() {
  static call_frame::LazyClass cls{"FileAnalyzer", &kSpec};
  return cls;
}

}  // namespace qor_sdk::file_analyzer
