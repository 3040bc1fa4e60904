// Processor: the constructor (with optional configuration and telemetry settings),
// initialize, process, get_context, get_energy_vad_context and terminate_session.
// process and terminate_session run the core without the interpreter lock, under the
// object's exclusive borrow, so another thread's call on the same object is refused at once
// instead of waiting.

#include "src/processor/processor.h"

#include <optional>
#include <utility>

#include "sdk-wrapper/src/error.h"
#include "src/energy_vad/energy_vad_context.h"
#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/numpy.h"
#include "src/frame/stubs.h"
#include "src/lib/core_call_seam.h"
#include "src/model/model_object.h"
#include "src/processor/processor_config.h"
#include "src/processor/processor_context.h"

namespace qor_sdk::processor {

namespace {

using call_frame::Ref;
using qor_sdk_wrapper::SdkError;
using Object = call_frame::Instance<ProcessorFields>;

// The order stated here matters when Processor is built without a config: the constructor then
// skips this step and leaves it to the caller.
constexpr const char kInitializeDoc[] =
    "Configures the processor for specific audio settings.\n"
    "\n"
    "This function must be called before processing any audio. For the lowest delay use the\n"
    "sample rate and block size returned by Model.get_optimal_sample_rate() and\n"
    "Model.get_optimal_block_size().\n"
    "\n"
    "Args:\n"
    "    config: Audio processing configuration\n"
    "\n"
    "Raises:\n"
    "    AudioConfigUnsupportedError: If the audio configuration is unsupported.\n"
    "\n"
    "Warning:\n"
    "    Do not call from audio processing threads as this allocates memory.\n"
    "\n"
    "Example:\n"
    "    >>> processor.initialize(ProcessorConfig.optimal(model))";

constexpr const char kGetContextDoc[] =
    "Creates a ProcessorContext instance.\n"
    "\n"
    "This can be used to control all parameters and other settings of the processor.\n"
    "\n"
    "Returns:\n"
    "    A new ProcessorContext instance.\n"
    "\n"
    "Example:\n"
    "    >>> processor_context = processor.get_context()";

constexpr const char kGetEnergyVadContextDoc[] =
    "Creates a context for energy-based speech detection.\n"
    "\n"
    "The detector judges the enhanced signal before output mixing and is updated whenever\n"
    "process() consumes audio. All contexts from one processor share one detector. Creating a\n"
    "context keeps inference active even when processing is bypassed or the enhancement level\n"
    "is zero, for the processor's whole lifetime, even if every energy VAD context is\n"
    "destroyed.\n"
    "\n"
    "Returns:\n"
    "    An EnergyVadContext.\n"
    "\n"
    "Warning:\n"
    "    This allocates memory; do not call from audio processing threads.\n"
    "\n"
    "Example:\n"
    "    >>> vad_context = processor.get_energy_vad_context()";

constexpr const char kTerminateDoc[] =
    "Terminates the processor's telemetry session.\n"
    "\n"
    "The session is also terminated automatically when the processor is destroyed.\n"
    "\n"
    "Warning:\n"
    "    This method may block and is not real-time safe.";

namespace stubs = call_frame::stubs;
// The parameter list is shared with other classes through kProcessingConstructorStub. Its order
// must stay model, config, otel_config, because create_model_object reads the matched values by
// those positions.
constexpr stubs::Method kNew{"__new__", kProcessingConstructorStub, stubs::own("Processor"),
                             nullptr, stubs::MethodKind::kConstructor};
constexpr stubs::Method kInitialize{"initialize", kConfigParamStub, stubs::kNone, kInitializeDoc};
// The null in the last field means that this record carries no documentation text, unlike its
// neighbours.
constexpr stubs::Method kProcess{"process", kAudioParamStub, stubs::kAudio, nullptr};
constexpr stubs::Method kGetContext{
    "get_context", {}, stubs::own("ProcessorContext"), kGetContextDoc};
constexpr stubs::Method kGetEnergyVadContext{
    "get_energy_vad_context", {}, stubs::own("EnergyVadContext"), kGetEnergyVadContextDoc};
constexpr stubs::Method kTerminate{"terminate_session", {}, stubs::kNone, kTerminateDoc};

constexpr call_frame::Signature kNewArgs = call_frame::signature_of<kNew>("Processor");

// Builds the core processor, applies the optional config and creates the Python object last. A
// failure at an earlier step raises before a Python object exists, so a caller cannot obtain a
// processor whose requested config was refused.
PyObject* processor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_frame::call([&] {
    const auto values = kNewArgs.match(args, kwargs);
    // The lambda runs once, while create_model_object still holds the model borrow and the
    // telemetry record. Its pointers must not be kept after it returns. The otel pointer is null
    // when no configuration was given. The lambda's return type also decides the type of
    // made.object.
    auto made =
        model::create_model_object(values, [](const QorModel* model, const QorOtelConfig* otel) {
          return qor_sdk_wrapper::Processor(model, otel);
        });
    ProcessorFields fields{std::move(made.object)};
    // The config was copied out of its Python object, so it can still be read here although the
    // argument guards are gone. Without one, the processor is returned uninitialised.
    if (made.config) {
      // A failure unwinds through `fields`, which destroys the new core processor.
      if (auto error = fields.processor.initialize(made.config->sample_rate,
                                                   static_cast<size_t>(made.config->block_size),
                                                   made.config->variable_block_size)) {
        throw *error;
      }
    }
    return call_frame::new_instance(type, std::move(fields));
  });
}

constexpr call_frame::Signature kInitializeArgs =
    call_frame::signature_of<kInitialize>("Processor");

// The exclusive borrow is taken before the arguments are matched, so a processor busy in another
// thread is reported before a bad argument is. It also keeps process from running while the
// settings change.
PyObject* initialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&] {
    Object* object = call_frame::instance<ProcessorFields>(self);
    call_frame::ExclusiveBorrow borrow(object->borrow);
    const auto values = kInitializeArgs.match(args, nargs, kw);
    // The config is held by value, so later changes to the Python object do not alter what the
    // core is given below.
    const ProcessorConfigFields config =
        call_frame::convert("config", [&] { return processor_config_arg(values[0]); });
    // With the lock held: the core allocates here.
    if (auto error = object->fields.processor.initialize(config.sample_rate,
                                                         static_cast<size_t>(config.block_size),
                                                         config.variable_block_size)) {
      throw *error;
    }
    return call_frame::none();
  });
}

constexpr call_frame::Signature kProcessArgs = call_frame::signature_of<kProcess>("Processor");

// Copies the input into a new array, lets the core work on that copy and returns it. For 480 input
// samples the result holds 480 samples and the caller's array keeps its contents. The steps that
// touch Python objects come before or after the unlocked section, not inside it.
PyObject* process(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&] {
    Object* object = call_frame::instance<ProcessorFields>(self);
    call_frame::ExclusiveBorrow borrow(object->borrow);
    const auto values = kProcessArgs.match(args, nargs, kw);
    const call_frame::F32Array audio =
        call_frame::convert("audio", [&] { return call_frame::to_f32_array(values[0]); });
    // The result array owns the one buffer the samples are copied into; the core enhances it
    // in place, so the caller's array is only read.
    const size_t n = audio.size();
    float* samples = nullptr;
    // The call sets samples to the storage of the new array, so the pointer is valid while result
    // lives. If the core reports an error, unwinding releases the array and the partly processed
    // samples are not returned.
    Ref result = call_frame::new_f32_array(n, &samples);
    // The copy has to be finished before the lock is given up. After that another thread may write
    // to the caller's array, which no longer affects this call.
    audio.copy_to(samples);
    // An empty array may have no storage; the core needs a pointer even when it reads nothing.
    static float no_sample = 0.0f;
    // The substitute pointer is for the core call alone; result is unchanged, so an empty input
    // still yields an empty array. The call is made even with zero samples, which leaves it to the
    // core to accept or refuse them.
    if (n == 0) samples = &no_sample;
    // The error comes back as a value and is thrown after the lock has been taken again, since
    // raising a Python exception needs the lock. The borrow was taken outside this section and
    // stays in force throughout, so no second call can enter the core processor through this
    // object.
    const std::optional<SdkError> error = call_frame::without_lock([&] {
      [[maybe_unused]] CoreCallSeam seam(CoreCallSeam::Timing::Timed);
      return object->fields.processor.process(samples, n);
    });
    if (error) throw *error;
    return result;
  });
}

// A shared borrow is enough for creating a context, but it still conflicts with the exclusive one
// held by process. Called from another thread during processing, this method is refused, so it is
// best to fetch the context beforehand.
PyObject* get_context(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Object* object = call_frame::instance<ProcessorFields>(self);
    call_frame::SharedBorrow borrow(object->borrow);
    return wrap_processor_context(object->fields.processor.new_context());
  });
}

PyObject* get_energy_vad_context(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Object* object = call_frame::instance<ProcessorFields>(self);
    // Exclusive, unlike in get_context: creating this context has a lasting effect on the
    // processor, as its documentation says, so it must not overlap with other use of the object.
    call_frame::ExclusiveBorrow borrow(object->borrow);
    return energy_vad::wrap_energy_vad_context(object->fields.processor.new_energy_vad_context());
  });
}

// The borrow covers the whole call, including the time in which it may block, so other methods of
// this object are refused until it returns. A failure leaves by an exception, and None is returned
// on success.
PyObject* terminate_session(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Object* object = call_frame::instance<ProcessorFields>(self);
    call_frame::ExclusiveBorrow borrow(object->borrow);
    call_frame::terminate_session_checking_signals(object->fields);
    return call_frame::none();
  });
}

// The constructor has no row here because it is installed through the Py_tp_new slot. The type
// goes on using this table, so it must have static storage and end with the row of nulls.
PyMethodDef kMethods[] = {
    call_frame::method_row<kInitialize>(initialize),
    call_frame::method_row<kProcess>(process),
    call_frame::method_row<kGetContext>(get_context),
    call_frame::method_row<kGetEnergyVadContext>(get_energy_vad_context),
    call_frame::method_row<kTerminate>(terminate_session),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kClassBody[] =
    "High-level wrapper for the Kestrova audio enhancement processor.\n"
    "\n"
    "This class provides a safe, Python-friendly interface to the underlying C library.\n"
    "It handles memory management automatically.\n"
    "\n"
    "Example:\n"
    "    >>> model = Model.from_file(\"/path/to/model.qormodel\")\n"
    "    >>> processor = Processor(model)\n"
    "    >>> config = ProcessorConfig.optimal(model)\n"
    "    >>> processor.initialize(config)\n"
    "    >>> audio = numpy.zeros(config.block_size, dtype=numpy.float32)\n"
    "    >>> enhanced = processor.process(audio)";

// Joins the constructor record and the class text at compile time. The same result serves as the
// type's docstring and in the stub record, so the two cannot differ.
constexpr const char* kClassDoc = stubs::class_doc<kNew, kClassBody>();

// Type-stub records, in the stub file's order.
constexpr stubs::Method kMethodStubs[] = {
    kNew, kInitialize, kGetContext, kGetEnergyVadContext, kTerminate, kProcess};
// A method added to kMethods also needs an entry in kMethodStubs, since the two lists are written
// separately. The constructor appears in the stubs although it has no method row.
stubs::Class class_stub{"Processor", kClassDoc, {}, {}, {}};
stubs::MethodBlock methods_stub{"Processor", kMethodStubs};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(processor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_frame::instance_dealloc<ProcessorFields>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// The size must be that of the whole Instance, because the interpreter allocates this many bytes
// and the fields are placed inside them. Without the base-type flag Python code cannot subclass
// Processor, so processor_new receives this type itself.
PyType_Spec kSpec = {"qor_sdk.Processor", static_cast<int>(sizeof(Object)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

}  // namespace

// The class record is constructed on the first call and shared by later ones. Concurrent first
// calls are settled by the language, which initialises a local static once.
call_frame::LazyClass& processor_class() {
  static call_frame::LazyClass cls{"Processor", &kSpec};
  return cls;
}

}  // namespace qor_sdk::processor
