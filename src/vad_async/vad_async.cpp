// VadAsync: the constructor, initialize_async, process_async, get_context and
// terminate_session_async, on the bodies both asynchronous classes share
// (src/processor_async/async_methods.h), over a voice-activity detector. Its processing only
// reads the block: the awaitable resolves to None and the decisions are read through a
// VadContext.

#include "src/vad_async/vad_async.h"

#include <utility>

#include "src/frame/stubs.h"
#include "src/processor/processor_config.h"
#include "src/processor_async/async_methods.h"
#include "src/vad/vad_context.h"

namespace qor_sdk::vad_async {

namespace {

namespace stubs = call_frame::stubs;
using Fields = VadAsyncFields;
using Object = call_frame::Instance<Fields>;
namespace pa = qor_sdk_wrapper::processor_async;

constexpr const char kInitializeDoc[] =
    "Configures the VAD asynchronously for a sample rate and block size.";

constexpr const char kGetContextDoc[] =
    "Returns a context for reading predictions and controlling the VAD.";

constexpr const char kTerminateDoc[] = "Terminates the VAD's telemetry session asynchronously.";

// Each record from here to kTerminate is the one source for a method's parameters. The argument
// signatures, the method table and the stub list below are all built from it, so a parameter is
// changed here and nowhere else.
constexpr stubs::Method kNew{"__new__", processor::kProcessingConstructorStub,
                             stubs::own("VadAsync"), nullptr, stubs::MethodKind::kConstructor};
constexpr stubs::Method kInitialize{"initialize_async", processor::kConfigParamStub,
                                    stubs::kFutureNone, kInitializeDoc};
constexpr stubs::Method kProcess{"process_async", processor::kAudioParamStub, stubs::kFutureNone,
                                 nullptr};
constexpr stubs::Method kGetContext{"get_context", {}, stubs::own("VadContext"), kGetContextDoc};
constexpr stubs::Method kTerminate{
    "terminate_session_async", {}, stubs::kFutureNone, kTerminateDoc};

// The signatures are worked out at compile time from the records. get_context and
// terminate_session_async have none because their records list no parameters.
constexpr call_frame::Signature kNewArgs = call_frame::signature_of<kNew>("VadAsync");
constexpr call_frame::Signature kInitializeArgs = call_frame::signature_of<kInitialize>("VadAsync");
constexpr call_frame::Signature kProcessArgs = call_frame::signature_of<kProcess>("VadAsync");

// The shared body receives the arguments and kNewArgs, and the lambda supplies the one step
// specific to this class: building the Vad from the model and the telemetry configuration.
PyObject* vad_async_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return processor_async::new_async_object<Fields>(
      type, args, kwargs, kNewArgs, [](const QorModel* model, const QorOtelConfig* otel) {
        return qor_sdk_wrapper::Vad(model, otel);
      });
}

PyObject* initialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return processor_async::initialize_async<Fields>(self, args, nargs, kw, kInitializeArgs);
}

// The detector only read the block: it is freed and the call resolves to None.
call_frame::Ref nothing(pa::Samples) { return call_frame::none(); }

// Passes `nothing` as the step that turns the finished block into the Python result. It takes the
// samples by value, so they are released when it returns.
PyObject* process(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return processor_async::process_async<Fields>(self, args, nargs, kw, kProcessArgs, nothing);
}

// Works in two steps: the first lambda gets a new context handle from the detector, the second
// turns it into a Python object. The handle is moved because wrap_vad_context takes ownership of
// it, and destroys it if the object cannot be made.
PyObject* context(PyObject* self, PyObject*) {
  return processor_async::get_context<Fields>(
      self, [](const qor_sdk_wrapper::Vad& v) { return v.new_context(); },
      [](qor_sdk_wrapper::VadContextHandle h) { return vad::wrap_vad_context(std::move(h)); });
}

// Each row joins a record to the function that carries it out. terminate_session_async needs no
// wrapper here, since it takes no arguments and the shared template has the right form already.
// The all-null row ends the table for CPython.
PyMethodDef kMethods[] = {
    call_frame::method_row<kInitialize>(initialize),
    call_frame::method_row<kProcess>(process),
    call_frame::method_row<kGetContext>(context),
    call_frame::method_row<kTerminate>(processor_async::terminate_session_async<Fields>),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kClassBody[] =
    "Async voice activity detector backed by a dedicated VAD model.\n"
    "\n"
    "Processing runs on the SDK's background thread pool and does not block the event loop.\n"
    "\n"
    "When enhancement and VAD run together, feed the VAD the original input audio, not the\n"
    "enhanced output of ProcessorAsync.process_async().";

// Joined at compile time from the constructor's record and the body text, and used both by the
// stub record and by the type's doc slot.
constexpr const char* kClassDoc = stubs::class_doc<kNew, kClassBody>();

// Type-stub records, in the stub file's order.
constexpr stubs::Method kMethodStubs[] = {kNew, kInitialize, kGetContext, kTerminate, kProcess};
stubs::Class class_stub{"VadAsync", kClassDoc, {}, {}, {}};
stubs::MethodBlock methods_stub{"VadAsync", kMethodStubs};

// The casts are needed because a slot holds a plain void*. The constructor and the deallocator
// must use the same Fields type, as both work on the same instance layout. The zero row ends the
// list.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(vad_async_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_frame::instance_dealloc<Fields>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// The basic size must be that of the whole Object, not of Fields alone, since CPython allocates
// instances by it. Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type, and the
// immutable flag stops it from setting attributes on the class.
PyType_Spec kSpec = {"qor_sdk.VadAsync", static_cast<int>(sizeof(Object)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

}  // namespace

call_frame::LazyClass& vad_async_class() {
  static call_frame::LazyClass cls{"VadAsync", &kSpec};
  return cls;
}

}  // namespace qor_sdk::vad_async
