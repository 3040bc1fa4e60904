// VadContext: every method takes a shared borrow and keeps the interpreter lock; the core
// entries behind them only load or store fields of records shared with the detector.

#include "src/vad/vad_context.h"

#include "sdk-wrapper/src/error.h"
#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/stubs.h"
#include "src/frame/warn.h"
#include "src/vad/vad_parameter.h"

namespace qor_sdk::vad {

namespace {

using Context = call_frame::Instance<VadContextFields>;
namespace stubs = call_frame::stubs;

// A borrowed pointer: the context's fields keep ownership, so it must not be released or kept
// beyond the call. The methods use it while the interpreter's reference to self keeps the object
// alive.
QorVadContext* handle_of(const Context* context) { return context->fields.handle.get(); }

constexpr const char kResetDoc[] =
    "Clears the VAD's internal state and published predictions.\n"
    "\n"
    "The VAD remains initialized. Immediately after reset(), is_speech_detected() is False and\n"
    "raw_vad_probability() is 0.0.";

constexpr const char kParameterDoc[] = "Deprecated: Use get_parameter instead.";

constexpr const char kGetParameterDoc[] = "Retrieves the current value of a VAD parameter.";

constexpr const char kSetParameterDoc[] =
    "Modifies a VAD parameter.\n"
    "\n"
    "Args:\n"
    "    parameter: Parameter to modify\n"
    "    value: New parameter value";

constexpr const char kIsSpeechDetectedDoc[] =
    "Returns the post-processed VAD prediction.\n"
    "\n"
    "The prediction lags its input by get_prediction_delay() samples and does not update when\n"
    "the backing Vad stops being processed.";

constexpr const char kRawProbabilityDoc[] =
    "Returns the VAD model's raw speech probability without SDK post-processing.\n"
    "\n"
    "The prediction lags its input by get_prediction_delay() samples.";

constexpr const char kPredictionDelayDoc[] =
    "Returns the total VAD prediction delay in samples.\n"
    "\n"
    "The delay includes input reblocking, model processing and buffering overhead for the\n"
    "current configuration. Use it to align speech decisions with the input timeline.\n"
    "\n"
    "The delay is not applied to the audio: Vad.process() leaves its input untouched. It is\n"
    "independent of ProcessorContext.get_audio_delay().";

// Records with an empty parameter list need no signature further down; their functions ignore the
// second argument. Those with parameters get a Signature built from the record.
constexpr stubs::Method kIsSpeechDetected{
    "is_speech_detected", {}, stubs::kBool, kIsSpeechDetectedDoc};
constexpr stubs::Method kRawProbability{
    "raw_vad_probability", {}, stubs::kFloat, kRawProbabilityDoc};
constexpr stubs::Method kSetParameter{"set_parameter", kSetParameterStub, stubs::kNone,
                                      kSetParameterDoc};
constexpr stubs::Method kGetParameter{"get_parameter", kParameterStub, stubs::kFloat,
                                      kGetParameterDoc};
// Shares its parameter list with get_parameter so that both spellings accept the same call, but
// has a record of its own for the name and the deprecation docstring.
constexpr stubs::Method kParameter{"parameter", kParameterStub, stubs::kFloat, kParameterDoc};
constexpr stubs::Method kPredictionDelay{
    "get_prediction_delay", {}, stubs::kInt, kPredictionDelayDoc};
constexpr stubs::Method kReset{"reset", {}, stubs::kNone, kResetDoc};

PyObject* reset(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Context* context = call_frame::instance<VadContextFields>(self);
    // A shared borrow is enough even though state is cleared, because that state lies in the core
    // behind the handle; the fields of this Python object do not change.
    call_frame::SharedBorrow borrow(context->borrow);
    // The status goes to expect_zero along with the entry's name, so a nonzero one can be traced
    // to this call. It is not turned into an SdkError as in set_parameter, where a refusal is an
    // ordinary outcome.
    qor_sdk_wrapper::expect_zero(qor_vad_context_reset(handle_of(context)),
                                 "qor_vad_context_reset");
    return call_frame::none();
  });
}

// The two signatures differ in the method name they carry, so an argument error names the method
// that the caller actually used.
constexpr call_frame::Signature kGetParameterArgs =
    call_frame::signature_of<kGetParameter>("VadContext");
constexpr call_frame::Signature kParameterArgs = call_frame::signature_of<kParameter>("VadContext");

// The body of get_parameter and of its deprecated form, which warns once the argument is
// known to be good and reads nothing when the warning becomes an error.
PyObject* read_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         const call_frame::Signature<1>& signature, bool deprecated) {
  // The order of the steps matters: match the arguments, turn the enumeration member into its id,
  // warn if needed, and read last. A wrong argument to the deprecated form therefore raises its
  // own error without a deprecation warning first.
  return call_frame::call([&] {
    Context* context = call_frame::instance<VadContextFields>(self);
    call_frame::SharedBorrow borrow(context->borrow);
    const auto values = signature.match(args, nargs, kwnames);
    const uint8_t id =
        call_frame::convert("parameter", [&] { return vad_parameter_arg(values[0]); });
    if (deprecated)
      call_frame::warn_deprecated("parameter() is deprecated, use get_parameter() instead");
    // The value is read from the core on each call and not cached here, so a change made through
    // another context of the same detector can be seen.
    return call_frame::from_f32(qor_sdk_wrapper::vad_context_get_parameter(handle_of(context), id));
  });
}

PyObject* get_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return read_parameter(self, args, nargs, kw, kGetParameterArgs, false);
}

PyObject* parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Passes its own signature and asks for the warning; apart from that the result is the same as
  // from get_parameter.
  return read_parameter(self, args, nargs, kw, kParameterArgs, true);
}

constexpr call_frame::Signature kSetParameterArgs =
    call_frame::signature_of<kSetParameter>("VadContext");

PyObject* set_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&] {
    Context* context = call_frame::instance<VadContextFields>(self);
    call_frame::SharedBorrow borrow(context->borrow);
    // The values come back in the order of the parameter list, whether passed by position or by
    // keyword: index 0 is the parameter and index 1 the new value.
    const auto values = kSetParameterArgs.match(args, nargs, kw);
    // Both conversions finish before the core is called, so a bad argument changes nothing. With
    // both arguments bad, the error is about the parameter, as it is converted first.
    const uint8_t id =
        call_frame::convert("parameter", [&] { return vad_parameter_arg(values[0]); });
    // Python floats are doubles and the core takes a float, so 0.1 is passed on as roughly
    // 0.100000001. Code that reads a value back should compare with a tolerance.
    const float value = call_frame::convert("value", [&] { return call_frame::to_f32(values[1]); });
    // No range is tested here; the core judges the value and its status decides. check yields an
    // error for a refusal, which is thrown as the Python exception, and nothing on success.
    if (auto error =
            qor_sdk_wrapper::check(qor_vad_context_set_parameter(handle_of(context), id, value))) {
      throw *error;
    }
    return call_frame::none();
  });
}

PyObject* is_speech_detected(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Context* context = call_frame::instance<VadContextFields>(self);
    call_frame::SharedBorrow borrow(context->borrow);
    // The core writes its answer through the pointer, and the starting value keeps the variable
    // defined whatever happens. The status is examined before the answer is used.
    bool speech = false;
    qor_sdk_wrapper::expect_ok(qor_vad_context_is_speech_detected(handle_of(context), &speech));
    return call_frame::from_bool(speech);
  });
}

PyObject* raw_vad_probability(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Context* context = call_frame::instance<VadContextFields>(self);
    call_frame::SharedBorrow borrow(context->borrow);
    // Starts at zero for the same reason as the flag above: the entry fills it in, and it is
    // converted once the status has been checked.
    float probability = 0.0f;
    qor_sdk_wrapper::expect_ok(
        qor_vad_context_get_raw_probability(handle_of(context), &probability));
    return call_frame::from_f32(probability);
  });
}

PyObject* get_prediction_delay(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Context* context = call_frame::instance<VadContextFields>(self);
    call_frame::SharedBorrow borrow(context->borrow);
    // Counted in samples, so its length in time depends on the configured rate: 480 samples are 10
    // ms at 48000 Hz but 30 ms at 16000 Hz. Callers should ask again after the Vad is initialised
    // with another configuration.
    size_t delay = 0;
    qor_sdk_wrapper::expect_zero(qor_vad_context_get_prediction_delay(handle_of(context), &delay),
                                 "qor_vad_context_get_prediction_delay");
    // PyLong_FromSize_t returns null with a Python error set if memory runs out, so the result
    // goes through checked before it is handed on as an object.
    return call_frame::checked(PyLong_FromSize_t(delay));
  });
}

// The deprecated parameter row stays beside get_parameter so that older callers keep working. The
// closing row of nulls marks the end for CPython.
PyMethodDef kMethods[] = {
    call_frame::method_row<kReset>(reset),
    call_frame::method_row<kParameter>(parameter),
    call_frame::method_row<kGetParameter>(get_parameter),
    call_frame::method_row<kSetParameter>(set_parameter),
    call_frame::method_row<kIsSpeechDetected>(is_speech_detected),
    call_frame::method_row<kRawProbability>(raw_vad_probability),
    call_frame::method_row<kPredictionDelay>(get_prediction_delay),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kClassDoc[] =
    "Thread-safe context for a Vad.\n"
    "\n"
    "Contexts created by the same Vad reference the same detector and can be used from any\n"
    "thread while audio is processed elsewhere.";

// Type-stub records, in the stub file's order.
constexpr stubs::Method kMethodStubs[] = {
    kIsSpeechDetected, kRawProbability,  kSetParameter, kGetParameter,
    kParameter,        kPredictionDelay, kReset};
stubs::Class class_stub{"VadContext", kClassDoc, {}, {}, {}};
stubs::MethodBlock methods_stub{"VadContext", kMethodStubs};

// There is no tp_new slot, since instances come from wrap_vad_context. The dealloc function is
// still needed to destroy the fields and with them the core handle.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_frame::instance_dealloc<VadContextFields>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// Py_TPFLAGS_DISALLOW_INSTANTIATION makes VadContext() raise a TypeError. Without it the type
// would inherit object's constructor, which knows nothing of the fields and would give an instance
// with no handle made for it, and handle_of relies on one.
PyType_Spec kSpec = {
    "qor_sdk.VadContext", static_cast<int>(sizeof(Context)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

call_frame::LazyClass& vad_context_class() {
  // Shared by all callers and made on the first call, so contexts from different detectors have
  // the same Python type.
  static call_frame::LazyClass cls{"VadContext", &kSpec};
  return cls;
}

// Takes over the handle by value, so the caller gives it up whether or not the object can be made;
// on failure it is released with the temporary fields. This is how Vad.get_context produces its
// result.
call_frame::Ref wrap_vad_context(qor_sdk_wrapper::VadContextHandle handle) {
  return call_frame::new_instance(vad_context_class().get(), VadContextFields{std::move(handle)});
}

}  // namespace qor_sdk::vad
