// ProcessorContext: every method takes a shared borrow and keeps the interpreter lock; the
// core entries behind them only load or store single fields of the shared record.

#include "src/processor/processor_context.h"

#include <cstdint>

#include "sdk-wrapper/src/error.h"
#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/stubs.h"
#include "src/frame/warn.h"
#include "src/processor/processor_parameter.h"

namespace qor_sdk::processor {

namespace {

namespace stubs = call_frame::stubs;
using call_frame::Ref;
using Context = call_frame::Instance<ProcessorContextFields>;

// VoiceGain no longer exists in the core: it is answered here and never passed on.
constexpr uint8_t kVoiceGain = 2;
// Shared by the read and write paths, so both give the same message for the retired parameter.
constexpr const char kVoiceGainDeprecated[] =
    "ProcessorParameter.VoiceGain is deprecated and has no effect";

// Lends the raw pointer for a core call. Ownership stays with the context's fields, so the result
// must not be destroyed or kept beyond the life of the object.
QorProcessorContext* handle_of(Context* context) { return context->fields.handle.get(); }

constexpr const char kResetDoc[] =
    "Clears all internal enhancement state and buffers.\n"
    "\n"
    "Call this when the audio stream is interrupted or when seeking, so that audio from\n"
    "before the interruption cannot cause artifacts. The processor's configuration is\n"
    "unchanged. Any associated energy VAD is also reset.\n"
    "\n"
    "Thread Safety:\n"
    "    Real-time safe. Can be called from audio processing threads.\n"
    "\n"
    "Example:\n"
    "    >>> processor_context.reset()";

constexpr const char kGetParameterDoc[] =
    "Retrieves the current value of a parameter.\n"
    "\n"
    "This function can be called from any thread.\n"
    "\n"
    "Args:\n"
    "    parameter: Parameter to query\n"
    "\n"
    "Returns:\n"
    "    The current parameter value.\n"
    "\n"
    "Example:\n"
    "    >>> level = processor_context.get_parameter(ProcessorParameter.EnhancementLevel)\n"
    "    >>> print(f\"Current enhancement level: {level}\")";

constexpr const char kParameterDoc[] = "Deprecated: Use get_parameter instead";

constexpr const char kSetParameterDoc[] =
    "Modifies a processor parameter.\n"
    "\n"
    "All parameters can be changed during audio processing. This function can be called from\n"
    "any thread.\n"
    "\n"
    "Args:\n"
    "    parameter: Parameter to modify\n"
    "    value: New parameter value. See parameter documentation for ranges\n"
    "\n"
    "Raises:\n"
    "    ParameterOutOfRangeError: If the value is outside the parameter's range.\n"
    "\n"
    "Example:\n"
    "    >>> processor_context.set_parameter(ProcessorParameter.EnhancementLevel, 0.8)";

// A worked case of the formula in the text: 480 samples at a configured rate of 48000 is 480 *
// 1000 / 48000 = 10 ms.
constexpr const char kGetAudioDelayDoc[] =
    "Returns the delay applied to the audio in samples for the current audio configuration.\n"
    "\n"
    "This is the complete end-to-end latency, algorithmic delay and buffering included: the\n"
    "processed audio leaves Processor.process() this many samples behind its input. It does\n"
    "not include the delay of a separate VAD (see VadContext.get_prediction_delay()).\n"
    "\n"
    "Before initialization it is the base delay at the model's optimal block size and native\n"
    "sample rate; afterwards it is the delay of the actual configuration, including the extra\n"
    "buffering a non-optimal block size needs. It is expressed in samples at the configured\n"
    "sample rate: delay_ms = (delay_samples * 1000) / sample_rate. A block size other than the\n"
    "optimal one increases it.\n"
    "\n"
    "Returns:\n"
    "    The delay in samples.\n"
    "\n"
    "Example:\n"
    "    >>> delay = processor_context.get_audio_delay()\n"
    "    >>> print(f\"Audio delay: {delay} samples\")";

// Declared once because the getter, its deprecated alias and the setter all take the same
// parameter type.
constexpr stubs::Type kParameterType = stubs::own("ProcessorParameter");
constexpr stubs::Param kParameterParam[] = {{"parameter", kParameterType}};
constexpr stubs::Param kSetParameterParams[] = {{"parameter", kParameterType},
                                                {"value", stubs::kFloat}};
constexpr stubs::Method kReset{"reset", {}, stubs::kNone, kResetDoc};
constexpr stubs::Method kSetParameter{"set_parameter", kSetParameterParams, stubs::kNone,
                                      kSetParameterDoc};
constexpr stubs::Method kGetParameter{"get_parameter", kParameterParam, stubs::kFloat,
                                      kGetParameterDoc};
constexpr stubs::Method kParameter{"parameter", kParameterParam, stubs::kFloat, kParameterDoc};
constexpr stubs::Method kGetAudioDelay{"get_audio_delay", {}, stubs::kInt, kGetAudioDelayDoc};

// Takes no arguments, so the second parameter is ignored. The status goes through expect_zero
// together with the name of the core entry, as in the other calls where the user supplies no value
// that could be out of range.
PyObject* reset(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Context* context = call_frame::instance<ProcessorContextFields>(self);
    call_frame::SharedBorrow borrow(context->borrow);
    qor_sdk_wrapper::expect_zero(qor_processor_context_reset(handle_of(context)),
                                 "qor_processor_context_reset");
    return call_frame::none();
  });
}

constexpr call_frame::Signature kGetParameterArgs =
    call_frame::signature_of<kGetParameter>("ProcessorContext");
// The deprecated alias has its own signature, although its parameter list is the same as
// get_parameter's, so that it is matched under its own method name.
constexpr call_frame::Signature kParameterArgs =
    call_frame::signature_of<kParameter>("ProcessorContext");

// The body of get_parameter and parameter once the parameter is known.
Ref read_parameter(Context* context, uint8_t id) {
  // The retired id must be caught before the core call. Reading it gives a deprecation warning and
  // a fixed 1.0, whatever was passed to set_parameter before.
  if (id == kVoiceGain) {
    call_frame::warn_deprecated(kVoiceGainDeprecated);
    return call_frame::from_f32(1.0f);
  }
  // Out-parameter for the core call; it is returned only after the status has been checked.
  float value = 0.0f;
  qor_sdk_wrapper::expect_zero(qor_processor_context_get_parameter(handle_of(context), id, &value),
                               "qor_processor_context_get_parameter");
  return call_frame::from_f32(value);
}

// Takes the borrow, then matches and converts the argument, and leaves the rest to read_parameter,
// which relies on the borrow still being held while it uses the handle.
PyObject* get_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&] {
    Context* context = call_frame::instance<ProcessorContextFields>(self);
    call_frame::SharedBorrow borrow(context->borrow);
    const auto values = kGetParameterArgs.match(args, nargs, kw);
    const uint8_t id =
        call_frame::convert("parameter", [&] { return processor_parameter_arg(values[0]); });
    return read_parameter(context, id);
  });
}

PyObject* parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&] {
    Context* context = call_frame::instance<ProcessorContextFields>(self);
    call_frame::SharedBorrow borrow(context->borrow);
    const auto values = kParameterArgs.match(args, nargs, kw);
    const uint8_t id =
        call_frame::convert("parameter", [&] { return processor_parameter_arg(values[0]); });
    // The warning comes after the argument has been converted, so a call with a bad argument fails
    // on the argument first. Since read_parameter has a warning of its own,
    // parameter(ProcessorParameter.VoiceGain) issues two: one for the method and one for the
    // parameter.
    call_frame::warn_deprecated("parameter() is deprecated, use get_parameter() instead");
    return read_parameter(context, id);
  });
}

constexpr call_frame::Signature kSetParameterArgs =
    call_frame::signature_of<kSetParameter>("ProcessorContext");

PyObject* set_parameter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&] {
    Context* context = call_frame::instance<ProcessorContextFields>(self);
    // A shared borrow is enough even though this method writes: the new value goes into the core's
    // record through the handle, while the handle stored in the fields does not change.
    call_frame::SharedBorrow borrow(context->borrow);
    const auto values = kSetParameterArgs.match(args, nargs, kw);
    const uint8_t id =
        call_frame::convert("parameter", [&] { return processor_parameter_arg(values[0]); });
    // Converted before the retired parameter is singled out, so a value of the wrong type is
    // rejected for VoiceGain too. The value is narrowed to single precision: 0.8 becomes roughly
    // 0.80000001.
    const float value = call_frame::convert("value", [&] { return call_frame::to_f32(values[1]); });
    // Warns and reports success without a core call, so older code that still sets this parameter
    // keeps running. The value is dropped.
    if (id == kVoiceGain) {
      call_frame::warn_deprecated(kVoiceGainDeprecated);
      return call_frame::none();
    }
    // Unlike the other methods, this one turns a failing status into an error for the caller,
    // because the value comes from the user and may be outside the parameter's range, as the doc
    // string says. An empty result from check means success.
    if (auto error = qor_sdk_wrapper::check(
            qor_processor_context_set_parameter(handle_of(context), id, value))) {
      throw *error;
    }
    return call_frame::none();
  });
}

PyObject* get_audio_delay(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Context* context = call_frame::instance<ProcessorContextFields>(self);
    call_frame::SharedBorrow borrow(context->borrow);
    // The core writes the delay as a size_t, and PyLong_FromSize_t converts that type without
    // narrowing. Its null result on failure is handled by checked.
    size_t delay = 0;
    qor_sdk_wrapper::expect_zero(qor_processor_context_get_audio_delay(handle_of(context), &delay),
                                 "qor_processor_context_get_audio_delay");
    return call_frame::checked(PyLong_FromSize_t(delay));
  });
}

// Each row pairs a stub record with the function that implements it, and the record supplies the
// name and doc string. A new method needs a row here and an entry in kMethodStubs. The null row
// ends the table.
PyMethodDef kMethods[] = {
    call_frame::method_row<kReset>(reset),
    call_frame::method_row<kGetParameter>(get_parameter),
    call_frame::method_row<kParameter>(parameter),
    call_frame::method_row<kSetParameter>(set_parameter),
    call_frame::method_row<kGetAudioDelay>(get_audio_delay),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kClassDoc[] =
    "Context for managing processor state and parameters.\n"
    "\n"
    "Created via Processor.get_context().";

// Type-stub records, in the stub file's order.
constexpr stubs::Method kMethodStubs[] = {kReset, kSetParameter, kGetParameter, kParameter,
                                          kGetAudioDelay};
stubs::Class class_stub{"ProcessorContext", kClassDoc, {}, {}, {}};
stubs::MethodBlock methods_stub{"ProcessorContext", kMethodStubs};

// There is no constructor slot, because objects come only from wrap_processor_context. The dealloc
// slot is typed on ProcessorContextFields, which holds the owned handle.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_frame::instance_dealloc<ProcessorContextFields>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// Disallowing instantiation makes ProcessorContext() raise a TypeError in Python. This upholds the
// rule that a live object has a non-null handle, since no object can be created without one being
// supplied.
PyType_Spec kSpec = {
    "qor_sdk.ProcessorContext", static_cast<int>(sizeof(Context)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

// Built on first use and shared from then on, so all contexts have the same Python class.
call_frame::LazyClass& processor_context_class() {
  static call_frame::LazyClass cls{"ProcessorContext", &kSpec};
  return cls;
}

// Takes ownership of the raw handle at once, so the caller must not destroy it afterwards, even
// when this throws. The overload in the header fits this by releasing its own handle as it passes
// it on.
call_frame::Ref wrap_processor_context(QorProcessorContext* handle) {
  // Owned from the first line: a class that cannot be made or an object that cannot be
  // allocated leaves the handle here, which destroys it.
  ProcessorContextFields fields{qor_sdk_wrapper::ProcessorContextHandle(handle)};
  // std::move is only a cast, so fields still owns the handle while the class is being looked up.
  // If that lookup throws, the destructor of fields cleans up.
  return call_frame::new_instance(processor_context_class().get(), std::move(fields));
}

}  // namespace qor_sdk::processor
