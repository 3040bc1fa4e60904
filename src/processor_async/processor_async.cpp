// ProcessorAsync: the constructor, initialize_async, process_async, get_context,
// get_energy_vad_context and terminate_session_async, on the bodies both asynchronous classes
// share (src/processor_async/async_methods.h).

#include "src/processor_async/processor_async.h"

#include <utility>

#include "src/energy_vad/energy_vad_context.h"
#include "src/frame/stubs.h"
#include "src/processor/processor_config.h"
#include "src/processor/processor_context.h"
#include "src/processor_async/async_methods.h"

namespace qor_sdk::processor_async {

namespace {

using Fields = ProcessorAsyncFields;
using Object = call_frame::Instance<Fields>;

// The same text serves the method table and the type stub, since both are built from the
// kInitialize record below.
constexpr const char kInitializeDoc[] =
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

constexpr const char kGetContextDoc[] =
    "Returns a ProcessorContext for real-time parameter control.\n"
    "\n"
    "Returns:\n"
    "    A new ProcessorContext instance.\n"
    "\n"
    "Example:\n"
    "    >>> processor_context = processor.get_context()";

constexpr const char kGetEnergyVadContextDoc[] =
    "Creates a context for energy-based speech detection.\n"
    "\n"
    "See Processor.get_energy_vad_context() for details.\n"
    "\n"
    "Example:\n"
    "    >>> vad_ctx = processor.get_energy_vad_context()";

constexpr const char kTerminateDoc[] =
    "Terminates the processor's telemetry session asynchronously.";

namespace stubs = call_frame::stubs;
// The records from here on are the single source for a method's name, parameters, result
// annotation and docstring: the signatures, the method table and the stub list are all derived
// from them. The constructor has no docstring of its own because its parameters are described
// through the class docstring.
constexpr stubs::Method kNew{"__new__", processor::kProcessingConstructorStub,
                             stubs::own("ProcessorAsync"), nullptr,
                             stubs::MethodKind::kConstructor};
constexpr stubs::Method kInitialize{"initialize_async", processor::kConfigParamStub,
                                    stubs::kFutureNone, kInitializeDoc};
constexpr stubs::Method kProcess{"process_async", processor::kAudioParamStub, stubs::kFutureAudio,
                                 nullptr};
constexpr stubs::Method kGetContext{
    "get_context", {}, stubs::own("ProcessorContext"), kGetContextDoc};
constexpr stubs::Method kGetEnergyVadContext{
    "get_energy_vad_context", {}, stubs::own("EnergyVadContext"), kGetEnergyVadContextDoc};
constexpr stubs::Method kTerminate{
    "terminate_session_async", {}, stubs::kFutureNone, kTerminateDoc};

// The record is a template argument, so the number of its parameters becomes part of the
// signature's type. new_async_object accepts a Signature<3> and initialize_async a Signature<1>,
// so a parameter added to a record without a change to the shared body stops the build instead of
// going wrong at run time.
constexpr call_frame::Signature kNewArgs = call_frame::signature_of<kNew>("ProcessorAsync");
constexpr call_frame::Signature kInitializeArgs =
    call_frame::signature_of<kInitialize>("ProcessorAsync");
constexpr call_frame::Signature kProcessArgs = call_frame::signature_of<kProcess>("ProcessorAsync");

PyObject* processor_async_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The callback makes a synchronous Processor, which new_async_object then moves into the
  // asynchronous holder in the fields. If a config was passed, the constructor also initialises
  // the object and does not return until that is done.
  return new_async_object<Fields>(type, args, kwargs, kNewArgs,
                                  [](const QorModel* model, const QorOtelConfig* otel) {
                                    return qor_sdk_wrapper::Processor(model, otel);
                                  });
}

PyObject* initialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // The config is read before this returns, so a bad argument fails at the call itself and not at
  // the await.
  return initialize_async<Fields>(self, args, nargs, kw, kInitializeArgs);
}

// The processed block becomes the result array without another copy.
call_frame::Ref enhanced_array(pa::Samples processed) {
  return call_frame::f32_array_owning(std::move(processed));
}

PyObject* process(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // enhanced_array is passed as a plain function pointer, the form process_async asks for, so it
  // cannot capture state. The result is a new array, and the caller's input keeps its samples
  // because the job works on a copy.
  return process_async<Fields>(self, args, nargs, kw, kProcessArgs, enhanced_array);
}

PyObject* context(PyObject* self, PyObject*) {
  // The first callback runs while the object's lock is held and makes the core handle; the second
  // runs after that and moves the handle into a Python object. Called while a process_async job is
  // still running, this blocks the thread, event loop included, until the job lets the lock go.
  return get_context<Fields>(
      self, [](const qor_sdk_wrapper::Processor& p) { return p.new_context(); },
      [](qor_sdk_wrapper::ProcessorContextHandle h) {
        return processor::wrap_processor_context(std::move(h));
      });
}

PyObject* energy_vad_context(PyObject* self, PyObject*) {
  // Takes the same two steps as context, including the wait for the lock, but with a handle of the
  // energy detector.
  return get_context<Fields>(
      self, [](const qor_sdk_wrapper::Processor& p) { return p.new_energy_vad_context(); },
      [](qor_sdk_wrapper::EnergyVadContextHandle h) {
        return energy_vad::wrap_energy_vad_context(std::move(h));
      });
}

// CPython keeps pointers to these rows, so the table needs static storage, and the row of nulls at
// the end is what stops its scan. The terminate entry points straight at the shared template
// because it has no arguments to match and so needs no signature bound to it.
PyMethodDef kMethods[] = {
    call_frame::method_row<kInitialize>(initialize),
    call_frame::method_row<kProcess>(process),
    call_frame::method_row<kGetContext>(context),
    call_frame::method_row<kGetEnergyVadContext>(energy_vad_context),
    call_frame::method_row<kTerminate>(terminate_session_async<Fields>),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kClassBody[] =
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

// Joined at compile time from the constructor's record and the body text, so a change to the
// constructor's parameters is made in kNew alone.
constexpr const char* kClassDoc = stubs::class_doc<kNew, kClassBody>();

// Type-stub records, in the stub file's order.
constexpr stubs::Method kMethodStubs[] = {
    kNew, kInitialize, kGetContext, kGetEnergyVadContext, kTerminate, kProcess};
stubs::Class class_stub{"ProcessorAsync", kClassDoc, {}, {}, {}};
stubs::MethodBlock methods_stub{"ProcessorAsync", kMethodStubs};

// There is no tp_init slot: the constructor does all its work in tp_new, so an object that reaches
// Python already has its fields built. The const_cast is there because slots hold void*; CPython
// copies the docstring and does not write to it.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(processor_async_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_frame::instance_dealloc<Fields>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// The basic size covers the whole instance, borrow state and fields included, and the zero item
// size marks it as fixed. Without Py_TPFLAGS_BASETYPE Python code cannot subclass it, so tp_new
// and the dealloc function deal with exactly this layout.
PyType_Spec kSpec = {"qor_sdk.ProcessorAsync", static_cast<int>(sizeof(Object)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

}  // namespace

call_frame::LazyClass& processor_async_class() {
  // Built on the first call and shared by later ones. It keeps a pointer to kSpec, which therefore
  // has to have static storage.
  static call_frame::LazyClass cls{"ProcessorAsync", &kSpec};
  return cls;
}

}  // namespace qor_sdk::processor_async
