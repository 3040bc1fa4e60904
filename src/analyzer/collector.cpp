// Collector: initialize(config) and buffer(buffer), each under an exclusive borrow; buffer
// runs without the interpreter lock.

#include "src/analyzer/collector.h"

#include <span>
#include <vector>

#include "sdk-wrapper/src/error.h"
#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/numpy.h"
#include "src/frame/stubs.h"
#include "src/processor/processor_config.h"

namespace qor_sdk::analyzer {

namespace {

using Collector = call_frame::Instance<CollectorFields>;
using qor_sdk_wrapper::SdkError;

constexpr const char kInitializeDoc[] =
    "Configures the collector for a stream of audio.\n"
    "\n"
    "Must be called before any buffering. Using the model's optimal sample rate and block size\n"
    "(see ProcessorConfig.optimal) avoids internal resampling and rebuffering.\n"
    "\n"
    "This call allocates memory, so it does not belong in the audio thread.\n"
    "\n"
    "Args:\n"
    "    config: The audio configuration (sample rate, block size, variable block size).\n"
    "\n"
    "Raises:\n"
    "    AudioConfigUnsupportedError: If the sample rate or block size is not supported.";

constexpr const char kBufferDoc[] =
    "Buffers one block of mono audio for analysis.\n"
    "\n"
    "Args:\n"
    "    buffer: One-dimensional float32 array of samples (full scale -1.0 to 1.0), with the\n"
    "        block size given to initialize(). The array is only read.\n"
    "\n"
    "Raises:\n"
    "    NotInitializedError: If initialize() has not succeeded yet.\n"
    "    AudioConfigMismatchError: If the block length differs from the configuration.";

namespace stubs = call_frame::stubs;
// Each method record feeds three users: the argument signature, the row in kMethods and the type
// stub. A parameter renamed here also needs its literal changed in the convert call of the body,
// which nothing ties to the record.
constexpr stubs::Param kConfigParam[] = {{"config", stubs::own("ProcessorConfig")}};
constexpr stubs::Method kInitialize{"initialize", kConfigParam, stubs::kNone, kInitializeDoc};
constexpr stubs::Param kBufferParam[] = {{"buffer", stubs::kAudio}};
constexpr stubs::Method kBuffer{"buffer", kBufferParam, stubs::kNone, kBufferDoc};

constexpr call_frame::Signature kInitializeArgs =
    call_frame::signature_of<kInitialize>("Collector");

// Matches and converts every argument before the core is called, so a bad config leaves the
// collector as it was. Nothing here tests the flag, so a collector may be configured again.
PyObject* initialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame::call([&] {
    Collector* collector = call_frame::instance<CollectorFields>(self);
    // Held until the lambda returns or throws, so no buffer call can use the handle while it is
    // being configured.
    call_frame::ExclusiveBorrow borrow(collector->borrow);
    const auto values = kInitializeArgs.match(args, nargs, kwnames);
    const processor::ProcessorConfigFields config =
        call_frame::convert("config", [&] { return processor::processor_config_arg(values[0]); });
    const int32_t code = qor_collector_initialize(
        collector->fields.handle.get(), config.sample_rate, static_cast<size_t>(config.block_size),
        config.variable_block_size);
    if (auto error = qor_sdk_wrapper::check(code)) throw *error;
    // Reached only when check found no error. A failed call throws above and leaves the flag
    // alone, so after a failed first attempt buffer still refuses audio.
    collector->fields.initialized = true;
    return call_frame::none();
  });
}

constexpr call_frame::Signature kBufferArgs = call_frame::signature_of<kBuffer>("Collector");

// Works in three stages: the arguments are read under the interpreter lock, the core call runs
// without it, and the lock is held again to raise an error or return None.
PyObject* buffer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame::call([&] {
    Collector* collector = call_frame::instance<CollectorFields>(self);
    // Taken before the lock is given up and kept until the lambda ends, so it guards the handle
    // and the flag while other Python threads run.
    call_frame::ExclusiveBorrow borrow(collector->borrow);
    const auto values = kBufferArgs.match(args, nargs, kwnames);
    const call_frame::F32Array samples =
        call_frame::convert("buffer", [&] { return call_frame::to_f32_array(values[0]); });
    // Code in this lambda must not use the Python API, as the thread does not hold the lock. The
    // status code is therefore carried out and checked afterwards.
    const int32_t code = call_frame::without_lock([&] {
      if (!collector->fields.initialized) throw SdkError(SdkError::Kind::NotInitialized);
      std::vector<float> scratch;
      // The span points either at the array's own samples or into scratch, so both scratch and
      // samples must outlive the core call.
      const std::span<const float> data = samples.in_place_or_gathered(scratch);
      return qor_collector_buffer(collector->fields.handle.get(), data.data(), data.size());
    });
    if (auto error = qor_sdk_wrapper::check(code)) throw *error;
    return call_frame::none();
  });
}

// CPython's method objects keep pointers into this table, so it needs static storage; the null row
// ends it.
PyMethodDef kMethods[] = {
    call_frame::method_row<kInitialize>(initialize),
    call_frame::method_row<kBuffer>(buffer),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kClassDoc[] =
    "Buffers audio for later analysis.\n"
    "\n"
    "The collector belongs in the audio thread: it buffers chunks of audio for the Analyzer of\n"
    "its pair, which analyses them on another thread.\n"
    "\n"
    "Created via analyzer_pair().";

constexpr stubs::Method kMethodStubs[] = {kInitialize, kBuffer};
stubs::Class class_stub{"Collector", kClassDoc, {}, {}, {}};
stubs::MethodBlock methods_stub{"Collector", kMethodStubs};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_frame::instance_dealloc<CollectorFields>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// The size covers the whole Instance, fields and borrow flag included. Calling the class from
// Python raises TypeError, so no object can appear without a handle.
PyType_Spec kSpec = {
    "qor_sdk.Collector", static_cast<int>(sizeof(Collector)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

call_frame::LazyClass& collector_class() {
  static call_frame::LazyClass cls{"Collector", &kSpec};
  return cls;
}

// The flag starts false, so buffer throws NotInitialized until initialize has succeeded.
call_frame::Ref new_collector(qor_sdk_wrapper::CollectorHandle handle) {
  return call_frame::new_instance(collector_class().get(),
                                  CollectorFields{std::move(handle), false});
}

}  // namespace qor_sdk::analyzer
