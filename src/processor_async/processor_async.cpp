// ProcessorAsync: the constructor, initialize_async, process_async, get_context,
// get_energy_vad_context and terminate_session_async. Every method takes only a shared borrow
// of the object, and only while its body runs: calls from several threads or coroutines queue
// on the object's lock instead of being refused.

#include "src/processor_async/processor_async.h"

#include <optional>
#include <utility>

#include "sdk-wrapper/src/global.h"
#include "src/energy_vad/energy_vad_context.h"
#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/numpy.h"
#include "src/lib/awaitable.h"
#include "src/model/model.h"
#include "src/otel_config/otel_config.h"
#include "src/processor/processor_context.h"

namespace qor_sdk::processor_async {

namespace {

using frame::Param;
using frame::Ref;
using qor_sdk_wrapper::processor_async::Done;
using qor_sdk_wrapper::processor_async::Samples;
using Object = frame::Instance<ProcessorAsyncFields>;

const qor_sdk_wrapper::processor_async::ProcessorAsync& object_of(PyObject* self) {
  return frame::instance<ProcessorAsyncFields>(self)->fields.object;
}

constexpr Param kNewParams[] = {
    {"model"}, {"config", Param::Default::kNone}, {"otel_config", Param::Default::kNone}};
constexpr frame::Signature kNew{"ProcessorAsync.__new__()", kNewParams};

PyObject* processor_async_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return frame::call([&] {
    PyObject* values[3];
    kNew.match(args, kwargs, values);
    std::optional<model::ModelArg> model;
    frame::convert("model", [&] { model.emplace(values[0]); });
    const auto config = frame::convert(
        "config", [&] { return processor::optional_processor_config_arg(values[1]); });
    auto otel = frame::convert(
        "otel_config", [&] { return otel_config::optional_otel_config_arg(values[2]); });
    // The Python binding's id comes before the wrapper's own (2), so the core keeps this one.
    qor_sdk_wrapper::set_sdk_id(3);
    qor_sdk_wrapper::Processor record = [&] {
      const otel_config::OptionalCoreOtelConfig core_otel(std::move(otel));
      return qor_sdk_wrapper::Processor(model->handle(), core_otel.get());
    }();
    model.reset();
    qor_sdk_wrapper::processor_async::ProcessorAsync object(std::move(record));
    // A failure from here on drops the only reference to the cell, destroying the processor.
    if (config) object.initialize_blocking(audio_config(*config));
    return frame::new_instance(type, ProcessorAsyncFields{std::move(object)});
  });
}

constexpr Param kConfigParams[] = {{"config"}};
constexpr frame::Signature kInitialize{"ProcessorAsync.initialize_async()", kConfigParams};

PyObject* initialize_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return frame::call([&] {
    frame::SharedBorrow borrow(frame::instance<ProcessorAsyncFields>(self)->borrow);
    PyObject* values[1];
    kInitialize.match(args, nargs, kw, values);
    const processor::ProcessorConfigFields config =
        frame::convert("config", [&] { return processor::processor_config_arg(values[0]); });
    return spawn_awaitable(object_of(self).initialize(audio_config(config)),
                           [](Done) { return frame::none(); });
  });
}

constexpr Param kAudioParams[] = {{"audio"}};
constexpr frame::Signature kProcess{"ProcessorAsync.process_async()", kAudioParams};

PyObject* process_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return frame::call([&] {
    frame::SharedBorrow borrow(frame::instance<ProcessorAsyncFields>(self)->borrow);
    PyObject* values[1];
    kProcess.match(args, nargs, kw, values);
    const frame::F32Array audio =
        frame::convert("audio", [&] { return frame::to_f32_array(values[0]); });
    // The one copy of the block: processed in place on a pool thread, then owned by the
    // result array. Later writes to the caller's array do not reach it.
    Samples samples(audio.size());
    audio.copy_to(samples.data());
    return spawn_awaitable(object_of(self).process(std::move(samples)), [](Samples processed) {
      return frame::f32_array_owning(std::move(processed));
    });
  });
}

PyObject* terminate_session_async(PyObject* self, PyObject*) {
  return frame::call([self] {
    frame::SharedBorrow borrow(frame::instance<ProcessorAsyncFields>(self)->borrow);
    return spawn_awaitable(object_of(self).terminate_session(), [](Done) { return frame::none(); });
  });
}

PyObject* get_context(PyObject* self, PyObject*) {
  return frame::call([self] {
    frame::SharedBorrow borrow(frame::instance<ProcessorAsyncFields>(self)->borrow);
    // Waits with the interpreter lock held: the calls ahead of it need neither the lock nor
    // this thread to finish (see sdk-wrapper/src/async_call.h).
    return processor::wrap_processor_context(object_of(self).with_record_blocking(
        [](const qor_sdk_wrapper::Processor& p) { return p.new_context(); }));
  });
}

PyObject* get_energy_vad_context(PyObject* self, PyObject*) {
  return frame::call([self] {
    frame::SharedBorrow borrow(frame::instance<ProcessorAsyncFields>(self)->borrow);
    return energy_vad::wrap_energy_vad_context(object_of(self).with_record_blocking(
        [](const qor_sdk_wrapper::Processor& p) { return p.new_energy_vad_context(); }));
  });
}

constexpr const char kInitializeDoc[] =
    "initialize_async($self, config)\n--\n\n"
    "Configures the processor asynchronously for specific audio settings.\n"
    "\n"
    "This function must be called before processing any audio.\n"
    "For the lowest delay use the sample rate and block size returned by\n"
    "Model.get_optimal_sample_rate() and Model.get_optimal_block_size().\n"
    "\n"
    "Args:\n"
    "    config: Audio processing configuration\n"
    "\n"
    "Raises:\n"
    "    AudioConfigUnsupportedError: If the audio configuration is unsupported.\n"
    "\n"
    "Example:\n"
    "    >>> config = ProcessorConfig.optimal(model)\n"
    "    >>> await processor.initialize_async(config)";

constexpr const char kProcessDoc[] = "process_async($self, audio)\n--\n\n";

constexpr const char kGetContextDoc[] =
    "get_context($self)\n--\n\n"
    "Returns a ProcessorContext for real-time parameter control.\n"
    "\n"
    "Returns:\n"
    "    A new ProcessorContext instance.\n"
    "\n"
    "Example:\n"
    "    >>> processor_context = processor.get_context()";

constexpr const char kGetEnergyVadContextDoc[] =
    "get_energy_vad_context($self)\n--\n\n"
    "Creates a context for energy-based speech detection.\n"
    "\n"
    "See Processor.get_energy_vad_context() for details.\n"
    "\n"
    "Example:\n"
    "    >>> vad_ctx = processor.get_energy_vad_context()";

constexpr const char kTerminateDoc[] =
    "terminate_session_async($self)\n--\n\n"
    "Terminates the processor's telemetry session asynchronously.";

PyMethodDef kMethods[] = {
    {"initialize_async", frame::fastcall(initialize_async), METH_FASTCALL | METH_KEYWORDS,
     kInitializeDoc},
    {"process_async", frame::fastcall(process_async), METH_FASTCALL | METH_KEYWORDS, kProcessDoc},
    {"get_context", get_context, METH_NOARGS, kGetContextDoc},
    {"get_energy_vad_context", get_energy_vad_context, METH_NOARGS, kGetEnergyVadContextDoc},
    {"terminate_session_async", terminate_session_async, METH_NOARGS, kTerminateDoc},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kClassDoc[] =
    "ProcessorAsync(model, config=None, otel_config=None)\n--\n\n"
    "Async wrapper for Processor that offloads work to background threads.\n"
    "\n"
    "This class provides the same functionality as Processor but with async methods\n"
    "that don't block the event loop. Processing thread count is controlled by the\n"
    "`QOR_NUM_THREADS` environment variable.\n"
    "\n"
    "Example:\n"
    "    >>> model = Model.from_file(\"/path/to/model.qormodel\")\n"
    "    >>> processor = ProcessorAsync(model)\n"
    "    >>> config = ProcessorConfig.optimal(model)\n"
    "    >>> await processor.initialize_async(config)\n"
    "    >>> audio = np.zeros(config.block_size, dtype=np.float32)\n"
    "    >>> enhanced = await processor.process_async(audio)";

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(processor_async_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(frame::instance_dealloc<ProcessorAsyncFields>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {"qor_sdk.ProcessorAsync", static_cast<int>(sizeof(Object)), 0,
                     Py_TPFLAGS_DEFAULT, kSlots};

}  // namespace

qor_sdk_wrapper::processor_async::AudioConfig audio_config(
    const processor::ProcessorConfigFields& config) {
  return {config.sample_rate, static_cast<size_t>(config.block_size), config.variable_block_size};
}

frame::LazyClass& processor_async_class() {
  static frame::LazyClass cls{"ProcessorAsync", &kSpec};
  return cls;
}

}  // namespace qor_sdk::processor_async
