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

using call_frame::Param;
using Fields = VadAsyncFields;
using Object = call_frame::Instance<Fields>;
namespace pa = qor_sdk_wrapper::processor_async;

constexpr Param kNewParams[] = {
    {"model"}, {"config", Param::Default::kNone}, {"otel_config", Param::Default::kNone}};
constexpr call_frame::Signature kNew{"VadAsync.__new__()", kNewParams};
constexpr Param kConfigParams[] = {{"config"}};
constexpr call_frame::Signature kInitialize{"VadAsync.initialize_async()", kConfigParams};
constexpr Param kAudioParams[] = {{"audio"}};
constexpr call_frame::Signature kProcess{"VadAsync.process_async()", kAudioParams};

PyObject* vad_async_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return processor_async::new_async_object<Fields>(
      type, args, kwargs, kNew, [](const QorModel* model, const QorOtelConfig* otel) {
        return qor_sdk_wrapper::Vad(model, otel);
      });
}

PyObject* initialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return processor_async::initialize_async<Fields>(self, args, nargs, kw, kInitialize);
}

// The detector only read the block: it is freed and the call resolves to None.
call_frame::Ref nothing(pa::Samples) { return call_frame::none(); }

PyObject* process(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return processor_async::process_async<Fields>(self, args, nargs, kw, kProcess, nothing);
}

PyObject* context(PyObject* self, PyObject*) {
  return processor_async::get_context<Fields>(
      self, [](const qor_sdk_wrapper::Vad& v) { return v.new_context(); },
      [](qor_sdk_wrapper::VadContextHandle h) { return vad::wrap_vad_context(std::move(h)); });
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
    {"initialize_async", call_frame::fastcall(initialize), METH_FASTCALL | METH_KEYWORDS,
     kInitializeDoc},
    {"process_async", call_frame::fastcall(process), METH_FASTCALL | METH_KEYWORDS, kProcessDoc},
    {"get_context", context, METH_NOARGS, kGetContextDoc},
    {"terminate_session_async", processor_async::terminate_session_async<Fields>, METH_NOARGS,
     kTerminateDoc},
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

// Type-stub records; process_async() takes an array and has none.
namespace stubs = call_frame::stubs;
constexpr stubs::Method kMethodStubs[] = {
    {"__new__", processor::kProcessingConstructorStub, stubs::own("VadAsync"), nullptr,
     stubs::MethodKind::kConstructor},
    {"initialize_async", processor::kConfigParamStub, stubs::kAny, kInitializeDoc},
    {"get_context", {}, stubs::own("VadContext"), kGetContextDoc},
    {"terminate_session_async", {}, stubs::kAny, kTerminateDoc},
};
stubs::Class class_stub{"VadAsync", kClassDoc, {}, {}, {}};
stubs::MethodBlock methods_stub{"VadAsync", kMethodStubs};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(vad_async_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_frame::instance_dealloc<Fields>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

PyType_Spec kSpec = {"qor_sdk.VadAsync", static_cast<int>(sizeof(Object)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

}  // namespace

call_frame::LazyClass& vad_async_class() {
  static call_frame::LazyClass cls{"VadAsync", &kSpec};
  return cls;
}

}  // namespace qor_sdk::vad_async
