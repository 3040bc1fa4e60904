// Vad: the constructor, initialize and process (exclusive borrow; process without the
// interpreter lock), get_context (shared) and terminate_session (exclusive, without the lock).

#include "src/vad/vad.h"

#include <optional>
#include <span>
#include <vector>

#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/numpy.h"
#include "src/frame/stubs.h"
#include "src/lib/core_call_seam.h"
#include "src/model/model_object.h"
#include "src/processor/processor_config.h"
#include "src/vad/vad_context.h"

namespace qor_sdk::vad {

namespace {

using Object = call_frame::Instance<VadFields>;
namespace stubs = call_frame::stubs;

// Turns the wrapper's optional error into an exception, for both the constructor and initialize.
// It must run inside call_frame::call, since a C++ exception may not pass through the
// interpreter's C frames.
void initialize_with(qor_sdk_wrapper::Vad& vad, const processor::ProcessorConfigFields& config) {
  if (auto error = vad.initialize(config.sample_rate, static_cast<size_t>(config.block_size),
                                  config.variable_block_size)) {
    throw *error;
  }
}

constexpr const char kInitializeDoc[] =
    "Configures the VAD for a sample rate and block size.\n"
    "\n"
    "For the most frequent prediction updates, use ProcessorConfig.optimal(model).\n"
    "\n"
    "Args:\n"
    "    config: Audio configuration\n"
    "\n"
    "Warning:\n"
    "    This method allocates memory and is not real-time safe.";

constexpr const char kGetContextDoc[] =
    "Returns a context for reading predictions and controlling the VAD.";

constexpr const char kTerminateDoc[] =
    "Terminates the VAD's telemetry session.\n"
    "\n"
    "The session is also terminated automatically when the VAD is destroyed.\n"
    "\n"
    "Warning:\n"
    "    This method may block and is not real-time safe.";

constexpr stubs::Method kNew{"__new__", processor::kProcessingConstructorStub, stubs::own("Vad"),
                             nullptr, stubs::MethodKind::kConstructor};
constexpr stubs::Method kInitialize{"initialize", processor::kConfigParamStub, stubs::kNone,
                                    kInitializeDoc};
// Unlike ProcessorAsync's process_async, this resolves to no audio: the result is None and
// predictions are read through a VadContext.
constexpr stubs::Method kProcess{"process", processor::kAudioParamStub, stubs::kNone, nullptr};
constexpr stubs::Method kGetContext{"get_context", {}, stubs::own("VadContext"), kGetContextDoc};
constexpr stubs::Method kTerminate{"terminate_session", {}, stubs::kNone, kTerminateDoc};

// Derived from the record, so the number of values match returns follows the parameter list; the
// constructor body relies on that when it hands them all to create_model_object.
constexpr call_frame::Signature kNewArgs = call_frame::signature_of<kNew>("Vad");

PyObject* vad_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_frame::call([&] {
    const auto values = kNewArgs.match(args, kwargs);
    // Returns the new detector together with the config, which is empty if the caller gave none.
    // The callback receives raw model and telemetry pointers, which it should use during the call
    // and not keep.
    auto made =
        model::create_model_object(values, [](const QorModel* model, const QorOtelConfig* otel) {
          return qor_sdk_wrapper::Vad(model, otel);
        });
    // The model's borrow has ended; a failure from here on destroys the new detector.
    if (made.config) initialize_with(made.object, *made.config);
    // The Python object is made last, so a caller cannot get hold of a detector whose requested
    // initialisation failed. Without a config the object is returned uninitialised and
    // initialize() is still to be called.
    return call_frame::new_instance(type, VadFields{std::move(made.object)});
  });
}

constexpr call_frame::Signature kInitializeArgs = call_frame::signature_of<kInitialize>("Vad");

PyObject* initialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame::call([&] {
    Object* object = call_frame::instance<VadFields>(self);
    // Initialisation changes the detector, so no other method may be using it. While another
    // thread is inside process, which gives up the interpreter lock, this borrow is refused
    // instead of waiting; it is held until the body returns.
    call_frame::ExclusiveBorrow borrow(object->borrow);
    const auto values = kInitializeArgs.match(args, nargs, kwnames);
    // The settings are taken out as a C++ value before the detector is touched, so an unusable
    // argument leaves the current configuration as it was. The name given to convert ties a
    // failure to the parameter.
    const processor::ProcessorConfigFields config =
        call_frame::convert("config", [&] { return processor::processor_config_arg(values[0]); });
    initialize_with(object->fields.vad, config);
    return call_frame::none();
  });
}

constexpr call_frame::Signature kProcessArgs = call_frame::signature_of<kProcess>("Vad");

PyObject* process(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame::call([&] {
    Object* object = call_frame::instance<VadFields>(self);
    // The borrow does the work the interpreter lock cannot do here: once that lock is released
    // below, other Python threads run and could call into the same detector. Existing VadContext
    // objects have borrows of their own and stay usable meanwhile.
    call_frame::ExclusiveBorrow borrow(object->borrow);
    const auto values = kProcessArgs.match(args, nargs, kwnames);
    // Conversion handles Python objects, so it has to come before the lock is released. The view
    // is declared outside the lambda so that it outlives the core call and is given up with the
    // lock held again.
    const call_frame::F32Array audio =
        call_frame::convert("audio", [&] { return call_frame::to_f32_array(values[0]); });
    // The lambda returns the error instead of raising it, because a Python exception can be set
    // only with the interpreter lock held.
    const std::optional<qor_sdk_wrapper::SdkError> error = call_frame::without_lock([&] {
      // The core copies the samples before it reads them, so a contiguous array goes to it as
      // it lies; only a strided one is gathered first.
      std::vector<float> scratch;
      // The span may point into scratch, so scratch must live until the core call returns. For
      // example, audio[::2] over 960 samples has 480 elements that do not lie side by side; they
      // are gathered into scratch and the core gets a size of 480. A contiguous block leaves
      // scratch empty.
      const std::span<const float> samples = audio.in_place_or_gathered(scratch);
      [[maybe_unused]] CoreCallSeam seam;
      return object->fields.vad.process(samples.data(), samples.size());
    });
    // Reached with the interpreter lock taken back, so the error can now become a Python
    // exception.
    if (error) throw *error;
    return call_frame::none();
  });
}

PyObject* get_context(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Object* object = call_frame::instance<VadFields>(self);
    // Making a context leaves the fields as they are, so a shared borrow is enough and several
    // getters may overlap. It still conflicts with the exclusive borrow of a process, initialize
    // or terminate_session call in progress.
    call_frame::SharedBorrow borrow(object->borrow);
    return wrap_vad_context(object->fields.vad.new_context());
  });
}

PyObject* terminate_session(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Object* object = call_frame::instance<VadFields>(self);
    // Ending the session may take a while with the interpreter lock released, so the exclusive
    // borrow keeps other threads from processing or reinitialising the detector until it is over.
    call_frame::ExclusiveBorrow borrow(object->borrow);
    call_frame::terminate_session_checking_signals(object->fields);
    return call_frame::none();
  });
}

// CPython refers to these rows for as long as the type exists, and the final row of nulls ends the
// table.
PyMethodDef kMethods[] = {
    call_frame::method_row<kInitialize>(initialize),
    call_frame::method_row<kProcess>(process),
    call_frame::method_row<kGetContext>(get_context),
    call_frame::method_row<kTerminate>(terminate_session),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kClassBody[] =
    "Voice activity detector backed by a dedicated VAD model.\n"
    "\n"
    "Feed mono audio to process() and read predictions through get_context(). The audio is not\n"
    "modified; processing only updates the detector's prediction.\n"
    "\n"
    "When enhancement and VAD run together, feed the VAD the unprocessed input block, not the\n"
    "enhanced output of Processor.process(): run both on the same block instead of chaining\n"
    "them.\n"
    "\n"
    "    >>> vad.process(audio)\n"
    "    >>> enhanced = processor.process(audio)\n"
    "\n"
    "Example:\n"
    "    >>> model = Model.from_file(\"/path/to/vad_model.qormodel\")\n"
    "    >>> vad = Vad(model, ProcessorConfig.optimal(model))\n"
    "    >>> context = vad.get_context()\n"
    "    >>> config = ProcessorConfig.optimal(model)\n"
    "    >>> vad.process(np.zeros(config.block_size, dtype=np.float32))\n"
    "    >>> print(context.is_speech_detected())";

// Built at compile time from the constructor's record and the body above, which keeps the
// documented parameters in line with those that vad_new matches.
constexpr const char* kClassDoc = stubs::class_doc<kNew, kClassBody>();

// Type-stub records, in the stub file's order.
constexpr stubs::Method kMethodStubs[] = {kNew, kInitialize, kGetContext, kTerminate, kProcess};
stubs::Class class_stub{"Vad", kClassDoc, {}, {}, {}};
stubs::MethodBlock methods_stub{"Vad", kMethodStubs};

// Construction happens entirely in tp_new, with no tp_init to run a second time on a live object.
// That supports the rule in VadFields that the handle is never null.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(vad_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_frame::instance_dealloc<VadFields>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// The type does not allow subclassing, as Py_TPFLAGS_BASETYPE is not set, and Python code cannot
// alter its attributes. The size must be that of the whole instance, since the fields are stored
// inside the object itself.
PyType_Spec kSpec = {"qor_sdk.Vad", static_cast<int>(sizeof(Object)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

}  // namespace

call_frame::LazyClass& vad_class() {
  // One shared object, made on first use, so vad_new_object's callers and the module see the same
  // class.
  static call_frame::LazyClass cls{"Vad", &kSpec};
  return cls;
}

// The way in for C++ code that already has a detector. It skips argument matching and
// initialisation, so the detector arrives in Python in whatever state the caller left it. Taking
// it by value makes the handover of ownership explicit.
call_frame::Ref new_vad_object(qor_sdk_wrapper::Vad vad) {
  return call_frame::new_instance(vad_class().get(), VadFields{std::move(vad)});
}

}  // namespace qor_sdk::vad
