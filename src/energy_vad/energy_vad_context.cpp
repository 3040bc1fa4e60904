// EnergyVadContext: every method takes a shared borrow and keeps the interpreter lock; the
// core entries behind them only load or store single fields of the detector's shared record.

#include "src/energy_vad/energy_vad_context.h"

#include <cstdint>

#include "sdk-wrapper/src/error.h"
#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/stubs.h"
#include "src/vad/vad_parameter.h"

namespace qor_sdk::energy_vad {

namespace {

namespace stubs = call_frame::stubs;
using Context = call_frame::Instance<EnergyVadContextFields>;

// The context keeps ownership: the pointer is borrowed for one core call and must not be stored or
// destroyed by the caller.
QorEnergyVadContext* handle_of(Context* context) { return context->fields.handle.get(); }

constexpr const char kResetDoc[] =
    "Clears the energy VAD's state and prediction.\n"
    "\n"
    "Discards predictions made from earlier audio, after an interruption of the stream or a\n"
    "seek. The parameters are retained and the processor itself is not reset.\n"
    "ProcessorContext.reset() also resets the energy VAD.\n"
    "\n"
    "Thread Safety:\n"
    "    The underlying reset is real-time safe.\n"
    "\n"
    "Example:\n"
    "    >>> vad_context.reset()";

constexpr const char kGetParameterDoc[] =
    "Returns an energy VAD parameter's current value.\n"
    "\n"
    "Args:\n"
    "    parameter: Parameter to query\n"
    "\n"
    "Example:\n"
    "    >>> sensitivity = vad_context.get_parameter(VadParameter.Sensitivity)";

constexpr const char kSetParameterDoc[] =
    "Sets an energy VAD parameter.\n"
    "\n"
    "Parameters can be changed from any thread during processing.\n"
    "\n"
    "Args:\n"
    "    parameter: Parameter to modify\n"
    "    value: New value. Sensitivity ranges from 1.0 to 15.0.\n"
    "\n"
    "Raises:\n"
    "    ParameterOutOfRangeError: If the parameter value is out of range.\n"
    "\n"
    "Example:\n"
    "    >>> vad_context.set_parameter(VadParameter.Sensitivity, 6.0)\n"
    "    >>> vad_context.set_parameter(VadParameter.SpeechHoldDuration, 0.08)";

constexpr const char kIsSpeechDetectedDoc[] =
    "Returns the current speech prediction.\n"
    "\n"
    "False before any audio was processed and right after reset(). The prediction is updated\n"
    "as the processor processes audio and lags the input by get_prediction_delay() samples.";

constexpr const char kGetPredictionDelayDoc[] =
    "Returns the prediction delay in samples for the current audio configuration.\n"
    "\n"
    "The delay includes input reblocking, the STFT and model processing, and matches\n"
    "ProcessorContext.get_audio_delay(). SpeechHoldDuration and MinimumSpeechDuration also\n"
    "affect when decisions change but are not included. Before initialization the delay is\n"
    "given for the model's optimal block size and native sample rate; afterwards it includes\n"
    "the buffering of the configured block size, in samples at the configured sample rate.\n"
    "\n"
    "Example:\n"
    "    >>> delay = vad_context.get_prediction_delay()\n"
    "    >>> print(f\"Prediction delay: {delay} samples\")";

// These records drive the argument signatures, the rows of kMethods and the type stubs, so a
// method's name, parameters and docstring are stated once. set_parameter and get_parameter take
// their parameter lists from the vad namespace.
constexpr stubs::Method kIsSpeechDetected{
    "is_speech_detected", {}, stubs::kBool, kIsSpeechDetectedDoc};
constexpr stubs::Method kSetParameter{"set_parameter", vad::kSetParameterStub, stubs::kNone,
                                      kSetParameterDoc};
constexpr stubs::Method kGetParameter{"get_parameter", vad::kParameterStub, stubs::kFloat,
                                      kGetParameterDoc};
constexpr stubs::Method kGetPredictionDelay{
    "get_prediction_delay", {}, stubs::kInt, kGetPredictionDelayDoc};
constexpr stubs::Method kReset{"reset", {}, stubs::kNone, kResetDoc};

// The second argument is unused because the method takes none. As in the other methods here, the
// body runs inside call_frame::call, so C++ errors thrown in it do not cross into the interpreter
// as C++ exceptions.
PyObject* reset(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Context* context = call_frame::instance<EnergyVadContextFields>(self);
    // A shared borrow is enough because the handle itself is not replaced or released by any
    // method here. Calls on the same object can therefore overlap without refusing each other.
    call_frame::SharedBorrow borrow(context->borrow);
    // The caller has no way to provoke a failure through arguments, so the status goes to
    // expect_zero with the entry's name instead of being turned into an SdkError as in
    // set_parameter.
    qor_sdk_wrapper::expect_zero(qor_energy_vad_context_reset(handle_of(context)),
                                 "qor_energy_vad_context_reset");
    return call_frame::none();
  });
}

constexpr call_frame::Signature kGetParameterArgs =
    call_frame::signature_of<kGetParameter>("EnergyVadContext");

// Converts the enum argument to the core's numeric id, lets the core write the value into a local,
// and returns that as a Python float.
PyObject* get_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&] {
    Context* context = call_frame::instance<EnergyVadContextFields>(self);
    call_frame::SharedBorrow borrow(context->borrow);
    const auto values = kGetParameterArgs.match(args, nargs, kw);
    const uint8_t id =
        call_frame::convert("parameter", [&] { return vad::vad_parameter_arg(values[0]); });
    // The core fills this through the pointer. It is read only after expect_zero has accepted the
    // status, so the starting zero is not an answer in its own right.
    float value = 0.0f;
    qor_sdk_wrapper::expect_zero(
        qor_energy_vad_context_get_parameter(handle_of(context), id, &value),
        "qor_energy_vad_context_get_parameter");
    return call_frame::from_f32(value);
  });
}

constexpr call_frame::Signature kSetParameterArgs =
    call_frame::signature_of<kSetParameter>("EnergyVadContext");

// Both arguments are converted before the core is called, so a value of the wrong type changes
// nothing in the detector. The id is converted first: if both arguments are bad, the error is
// about the parameter, not the value.
PyObject* set_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&] {
    Context* context = call_frame::instance<EnergyVadContextFields>(self);
    call_frame::SharedBorrow borrow(context->borrow);
    const auto values = kSetParameterArgs.match(args, nargs, kw);
    const uint8_t id =
        call_frame::convert("parameter", [&] { return vad::vad_parameter_arg(values[0]); });
    // The indices follow the order of the parameter record, not the order in the call:
    // set_parameter(value=6.0, parameter=p) still puts 6.0 in values[1].
    const float value = call_frame::convert("value", [&] { return call_frame::to_f32(values[1]); });
    // No range is tested here; the core decides. Unlike the other entries in this class, a failure
    // here can come from the caller's input, so check turns the status into an error that is
    // thrown to Python.
    if (auto error = qor_sdk_wrapper::check(
            qor_energy_vad_context_set_parameter(handle_of(context), id, value))) {
      throw *error;
    }
    return call_frame::none();
  });
}

// Reads the latest prediction without waiting for new audio, so two calls with no processing
// between them may simply see the same answer.
PyObject* is_speech_detected(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Context* context = call_frame::instance<EnergyVadContextFields>(self);
    call_frame::SharedBorrow borrow(context->borrow);
    bool detected = false;
    // Uses expect_ok where the other readers use expect_zero with a name. The local is read only
    // after the status has been accepted.
    qor_sdk_wrapper::expect_ok(
        qor_energy_vad_context_is_speech_detected(handle_of(context), &detected));
    return call_frame::from_bool(detected);
  });
}

// Asks the core on each call and caches nothing here, because the delay depends on the current
// audio configuration and can change once the processor is initialized.
PyObject* get_prediction_delay(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Context* context = call_frame::instance<EnergyVadContextFields>(self);
    call_frame::SharedBorrow borrow(context->borrow);
    size_t delay = 0;
    qor_sdk_wrapper::expect_zero(
        qor_energy_vad_context_get_prediction_delay(handle_of(context), &delay),
        "qor_energy_vad_context_get_prediction_delay");
    // PyLong_FromSize_t returns null when it cannot allocate the integer; checked stands between
    // that and the return value. The unsigned conversion keeps the full size_t range.
    return call_frame::checked(PyLong_FromSize_t(delay));
  });
}

// Lookup is by name, so the order of the rows is free and may differ from the stub order below.
// The null row ends the table, which must have static storage because method objects point into
// it.
PyMethodDef kMethods[] = {
    call_frame::method_row<kIsSpeechDetected>(is_speech_detected),
    call_frame::method_row<kGetPredictionDelay>(get_prediction_delay),
    call_frame::method_row<kReset>(reset),
    call_frame::method_row<kSetParameter>(set_parameter),
    call_frame::method_row<kGetParameter>(get_parameter),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kClassDoc[] =
    "Context for an enhancement processor's energy-based voice activity detector.\n"
    "\n"
    "Created with Processor.get_energy_vad_context() or\n"
    "ProcessorAsync.get_energy_vad_context(). Detection judges the enhanced signal before\n"
    "output mixing and needs no separate VAD model. Creating a context keeps inference active,\n"
    "even in bypass or at enhancement level zero, until the processor is destroyed. All\n"
    "contexts of one processor share one detector and can be used from any thread.\n"
    "\n"
    "Important:\n"
    "    A context stays usable after its processor is destroyed, but receives no new\n"
    "    predictions. Destroying a context neither destroys the processor nor disables\n"
    "    detection.\n"
    "\n"
    "Example:\n"
    "    >>> vad_context = processor.get_energy_vad_context()\n"
    "    >>> vad_context.set_parameter(VadParameter.Sensitivity, 6.0)\n"
    "    >>> enhanced = processor.process(audio)\n"
    "    >>> print(vad_context.is_speech_detected())";

// Type-stub records, in the stub file's order.
constexpr stubs::Method kMethodStubs[] = {kIsSpeechDetected, kSetParameter, kGetParameter,
                                          kGetPredictionDelay, kReset};
stubs::Class class_stub{"EnergyVadContext", kClassDoc, {}, {}, {}};
stubs::MethodBlock methods_stub{"EnergyVadContext", kMethodStubs};

// There is no constructor slot, only a deallocator: the fields are put in place by new_instance
// and destroyed by instance_dealloc for the same field type. The two must name the same struct.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_frame::instance_dealloc<EnergyVadContextFields>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// Immutable, so Python code cannot replace methods on the class, and not instantiable, so calling
// it raises TypeError. This is what lets the methods use the handle without a null test.
PyType_Spec kSpec = {
    "qor_sdk.EnergyVadContext", static_cast<int>(sizeof(Context)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

// The function-local static is built on the first call and shared by later ones, so every context
// has the same Python class.
call_frame::LazyClass& energy_vad_context_class() {
  static call_frame::LazyClass cls{"EnergyVadContext", &kSpec};
  return cls;
}

call_frame::Ref wrap_energy_vad_context(QorEnergyVadContext* handle) {
  // Owned from the first line: a class that cannot be made or an object that cannot be
  // allocated leaves the handle here, which destroys it.
  EnergyVadContextFields fields{qor_sdk_wrapper::EnergyVadContextHandle(handle)};
  // Ownership passes to the new object here; its deallocator then destroys the handle when the
  // last reference goes.
  return call_frame::new_instance(energy_vad_context_class().get(), std::move(fields));
}

}  // namespace qor_sdk::energy_vad
