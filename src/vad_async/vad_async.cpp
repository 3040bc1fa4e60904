// VadAsync: the constructor, initialize_async, process_async, get_context and
// terminate_session_async, built as ProcessorAsync is, over a voice-activity detector. Its
// processing only reads the block: the awaitable resolves to None and the decisions are read
// through a VadContext.

#include "src/vad_async/vad_async.h"

#include <optional>
#include <utility>

#include "sdk-wrapper/src/global.h"
#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/numpy.h"
#include "src/lib/awaitable.h"
#include "src/model/model.h"
#include "src/otel_config/otel_config.h"
#include "src/processor/processor_config.h"
#include "src/processor_async/processor_async.h"
#include "src/vad/vad_context.h"

namespace qor_sdk::vad_async {

namespace {

using frame::Param;
using qor_sdk_wrapper::processor_async::Done;
using qor_sdk_wrapper::processor_async::Samples;
using Object = frame::Instance<VadAsyncFields>;

const qor_sdk_wrapper::processor_async::VadAsync& object_of(PyObject* self) {
  return frame::instance<VadAsyncFields>(self)->fields.object;
}

constexpr Param kNewParams[] = {
    {"model"}, {"config", Param::Default::kNone}, {"otel_config", Param::Default::kNone}};
constexpr frame::Signature kNew{"VadAsync.__new__()", kNewParams};

PyObject* vad_async_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return frame::call([&] {
    PyObject* values[3];
    kNew.match(args, kwargs, values);
    std::optional<model::ModelArg> model;
    frame::convert("model", [&] { model.emplace(values[0]); });
    const auto config = frame::convert(
        "config", [&] { return processor::optional_processor_config_arg(values[1]); });
    auto otel = frame::convert(
        "otel_config", [&] { return otel_config::optional_otel_config_arg(values[2]); });
    qor_sdk_wrapper::set_sdk_id(3);
    qor_sdk_wrapper::Vad record = [&] {
      const otel_config::OptionalCoreOtelConfig core_otel(std::move(otel));
      return qor_sdk_wrapper::Vad::create(model->handle(), core_otel.get());
    }();
    model.reset();
    qor_sdk_wrapper::processor_async::VadAsync object(std::move(record));
    // A failure from here on drops the only reference to the cell, destroying the detector.
    if (config) object.initialize_blocking(processor_async::audio_config(*config));
    return frame::new_instance(type, VadAsyncFields{std::move(object)});
  });
}

constexpr Param kConfigParams[] = {{"config"}};
constexpr frame::Signature kInitialize{"VadAsync.initialize_async()", kConfigParams};

PyObject* initialize_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return frame::call([&] {
    frame::SharedBorrow borrow(frame::instance<VadAsyncFields>(self)->borrow);
    PyObject* values[1];
    kInitialize.match(args, nargs, kw, values);
    const processor::ProcessorConfigFields config =
        frame::convert("config", [&] { return processor::processor_config_arg(values[0]); });
    return spawn_awaitable(object_of(self).initialize(processor_async::audio_config(config)),
                           [](Done) { return frame::none(); });
  });
}

constexpr Param kAudioParams[] = {{"audio"}};
constexpr frame::Signature kProcess{"VadAsync.process_async()", kAudioParams};

PyObject* process_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return frame::call([&] {
    frame::SharedBorrow borrow(frame::instance<VadAsyncFields>(self)->borrow);
    PyObject* values[1];
    kProcess.match(args, nargs, kw, values);
    const frame::F32Array audio =
        frame::convert("audio", [&] { return frame::to_f32_array(values[0]); });
    // Always a copy, also of a contiguous array: the caller may write to it before the pool
    // thread reads the block.
    Samples samples(audio.size());
    audio.copy_to(samples.data());
    return spawn_awaitable(object_of(self).process(std::move(samples)),
                           [](Samples) { return frame::none(); });
  });
}

PyObject* terminate_session_async(PyObject* self, PyObject*) {
  return frame::call([self] {
    frame::SharedBorrow borrow(frame::instance<VadAsyncFields>(self)->borrow);
    return spawn_awaitable(object_of(self).terminate_session(), [](Done) { return frame::none(); });
  });
}

PyObject* get_context(PyObject* self, PyObject*) {
  return frame::call([self] {
    frame::SharedBorrow borrow(frame::instance<VadAsyncFields>(self)->borrow);
    // Waits with the interpreter lock held: the calls ahead of it need neither the lock nor
    // this thread to finish (see sdk-wrapper/src/async_call.h).
    return vad::wrap_vad_context(object_of(self).with_record_blocking(
        [](const qor_sdk_wrapper::Vad& v) { return v.new_context(); }));
  });
}

constexpr const char kInitializeDoc[] =
    "initialize_async($self, config)\n--\n\n"
    "Configures the VAD asynchronously for a sample rate and block size.";

constexpr const char kProcessDoc[] = "process_async($self, audio)\n--\n\n";

constexpr const char kGetContextDoc[] =
    "get_context($self)\n--\n\n"
    "Returns a context for reading predictions and controlling the VAD.";

constexpr const char kTerminateDoc[] =
    "terminate_session_async($self)\n--\n\n"
    "Terminates the VAD's telemetry session asynchronously.";

PyMethodDef kMethods[] = {
    {"initialize_async", frame::fastcall(initialize_async), METH_FASTCALL | METH_KEYWORDS,
     kInitializeDoc},
    {"process_async", frame::fastcall(process_async), METH_FASTCALL | METH_KEYWORDS, kProcessDoc},
    {"get_context", get_context, METH_NOARGS, kGetContextDoc},
    {"terminate_session_async", terminate_session_async, METH_NOARGS, kTerminateDoc},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kClassDoc[] =
    "VadAsync(model, config=None, otel_config=None)\n--\n\n"
    "Async voice activity detector backed by a dedicated VAD model.\n"
    "\n"
    "Processing runs on the SDK's background thread pool and does not block the event loop.\n"
    "\n"
    "When enhancement and VAD run together, feed the VAD the original input audio, not the\n"
    "enhanced output of ProcessorAsync.process_async().";

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(vad_async_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(frame::instance_dealloc<VadAsyncFields>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {"qor_sdk.VadAsync", static_cast<int>(sizeof(Object)), 0, Py_TPFLAGS_DEFAULT,
                     kSlots};

}  // namespace

frame::LazyClass& vad_async_class() {
  static frame::LazyClass cls{"VadAsync", &kSpec};
  return cls;
}

}  // namespace qor_sdk::vad_async
