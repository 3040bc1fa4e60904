// The Model class: created only by Model.from_file; answers its identifier, native sample
// rate and optimal block size. Every method takes a shared borrow: the object never changes.

#include "src/model/model.h"

#include <string>

#include "sdk-wrapper/src/error.h"
#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/stubs.h"
#include "src/model/download.h"

namespace qor_sdk::model {

namespace {

using call_frame::Ref;
using Model = call_frame::Instance<ModelFields>;

// The path as the core takes it: every byte sequence that is not UTF-8 becomes U+FFFD. A NUL
// cannot reach the core inside a C string; it names no file, so it is refused as one.
std::string core_path(const std::string& bytes) {
  // Decoding with "replace" and encoding again gives valid UTF-8 for whatever bytes came in. The
  // bytes 61 FF 62, for example, become 61 EF BF BD 62. Such a path no longer spells the original
  // file name, so the core looks for the replaced name.
  Ref text = call_frame::checked(
      PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
  Py_ssize_t size = 0;
  // The returned buffer belongs to the string object held by text, so it is copied into path
  // before text is released. Asking for the size matters too: a copy that stopped at the first NUL
  // would hide the character that the check below looks for.
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) call_frame::throw_python_error();
  std::string path(utf8, static_cast<size_t>(size));
  // Passed on as a C string, "a\0b" would name the file "a", so the load could open a different
  // file from the one asked for.
  if (path.find('\0') != std::string::npos) {
    throw qor_sdk_wrapper::SdkError(qor_sdk_wrapper::SdkError::Kind::FileSystem);
  }
  return path;
}

// The file error listed here also covers a path containing a NUL character, which core_path
// refuses before the core sees it.
constexpr const char kFromFileDoc[] =
    "Creates a new model instance from a file.\n"
    "\n"
    "Multiple models can be loaded for enhancement, voice activity detection, or analysis.\n"
    "\n"
    "Args:\n"
    "    path: Path to the model file (extension `.qormodel`). Model files can be fetched\n"
    "        with `Model.download()`. Both string paths and `pathlib.Path` objects are\n"
    "        accepted.\n"
    "\n"
    "Returns:\n"
    "    A new Model instance.\n"
    "\n"
    "Raises:\n"
    "    FileSystemError: If the file cannot be opened, examined or mapped.\n"
    "    ModelInvalidError: If the file is not a valid model file.\n"
    "    ModelVersionUnsupportedError: If the model file version is not supported.\n"
    "    ModelDataUnalignedError: If the model data is not aligned to 64 bytes.\n"
    "\n"
    "Example:\n"
    "    >>> model = Model.from_file(\"/path/to/model.qormodel\")\n"
    "    >>> from pathlib import Path\n"
    "    >>> model = Model.from_file(Path.cwd() / \"model.qormodel\")";

constexpr const char kGetIdDoc[] =
    "Returns the model identifier string.\n"
    "\n"
    "Returns:\n"
    "    The model ID string.";

constexpr const char kGetOptimalSampleRateDoc[] =
    "Retrieves the native sample rate of the model.\n"
    "\n"
    "Each model is optimized for one sample rate, which bounds the frequency range it\n"
    "enhances: a model trained at 8 kHz enhances only up to 4 kHz, and higher-rate input is\n"
    "enhanced only in its lower band. With an enhancement level below 1.0 the enhanced\n"
    "signal is blended with the unprocessed input, so the full input spectrum remains.\n"
    "\n"
    "At another sample rate the optimal block size changes, while the output delay stays the\n"
    "same as long as the optimal block size for that rate is used. For best results, match\n"
    "the input sample rate to the model's native rate.\n"
    "\n"
    "Returns:\n"
    "    The model's native sample rate in Hz.\n"
    "\n"
    "Example:\n"
    "    >>> sample_rate = model.get_optimal_sample_rate()\n"
    "    >>> print(f\"Native sample rate: {sample_rate} Hz\")";

// The figures in the text follow from rate times window: 48000 * 0.010 = 480 and 16000 * 0.010 =
// 160. They illustrate a 10 ms window; the method itself takes its answer from the core.
constexpr const char kGetOptimalBlockSizeDoc[] =
    "Retrieves the optimal block size for the model at a given sample rate.\n"
    "\n"
    "The optimal block size minimizes latency by avoiding internal buffering. A non-optimal\n"
    "block size adds buffering latency on top of the model's base delay. The size varies\n"
    "with the sample rate because each model works on a fixed time window: 10 ms is 480\n"
    "samples at 48 kHz and 160 samples at 16 kHz.\n"
    "\n"
    "Args:\n"
    "    sample_rate: Sample rate in Hz for which to calculate the optimal block size\n"
    "\n"
    "Returns:\n"
    "    The optimal block size for the given sample rate.\n"
    "\n"
    "Example:\n"
    "    >>> sample_rate = model.get_optimal_sample_rate()\n"
    "    >>> block_size = model.get_optimal_block_size(sample_rate)\n"
    "    >>> print(f\"Optimal block size: {block_size} samples\")";

namespace stubs = call_frame::stubs;
constexpr stubs::Type kModel = stubs::own("Model");
// The position of a parameter in its table is its index in the matched values, so path is read as
// values[0] in from_file.
constexpr stubs::Param kPathParam[] = {{"path", stubs::kPath}};
constexpr stubs::Method kFromFile{"from_file", kPathParam, kModel, kFromFileDoc,
                                  stubs::MethodKind::kStatic};
// The empty braces declare no parameters. With no kind given, the record keeps the default one,
// unlike from_file, which has to be marked static.
constexpr stubs::Method kGetId{"get_id", {}, stubs::kStr, kGetIdDoc};
constexpr stubs::Method kGetOptimalSampleRate{
    "get_optimal_sample_rate", {}, stubs::kInt, kGetOptimalSampleRateDoc};
constexpr stubs::Param kSampleRateParam[] = {{"sample_rate", stubs::kInt}};
constexpr stubs::Method kGetOptimalBlockSize{"get_optimal_block_size", kSampleRateParam,
                                             stubs::kInt, kGetOptimalBlockSizeDoc};

// The argument parser is derived at compile time from the same record that describes the method in
// the stubs, so renaming or adding a parameter there changes what the call accepts.
constexpr call_frame::Signature kFromFileArgs = call_frame::signature_of<kFromFile>("Model");

// Turns the argument into a path, loads the model, then wraps the handle in a Python object. This
// order means that a bad argument or path fails before anything is loaded, and that a Model object
// exists only once loading has succeeded.
PyObject* from_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_frame::call([&] {
    const auto values = kFromFileArgs.match(args, nargs, kwnames);
    std::string bytes = call_frame::convert("path", [&] { return call_frame::to_path(values[0]); });
    // ModelFields requires a non-null handle in a live object, and the other methods pass it to
    // the core without testing it. A failed load therefore has to leave by an exception here
    // rather than reach new_instance.
    ModelFields fields{qor_sdk_wrapper::load_model(core_path(bytes))};
    // A failed allocation leaves `fields` here, which destroys the handle.
    return call_frame::new_instance(model_class().get(), std::move(fields));
  });
}

// Falls back to "unknown" in two cases: the core gives no identifier, or the identifier cannot be
// decoded. The strict mode matters, since a replacing decoder would return a damaged identifier
// instead of reaching the fallback.
PyObject* get_id(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Model* model = call_frame::instance<ModelFields>(self);
    call_frame::SharedBorrow borrow(model->borrow);
    const char* id = qor_sdk_wrapper::model_id(model->fields.handle.get());
    if (id != nullptr) {
      PyObject* text = PyUnicode_DecodeUTF8(
          id, static_cast<Py_ssize_t>(std::char_traits<char>::length(id)), "strict");
      // The decoder returns a new reference, so it is stolen; borrowing it would add a second
      // count and leak the string. When decoding fails a Python exception is pending, and it must
      // be cleared before a normal result is returned, or the interpreter reports a SystemError.
      if (text != nullptr) return Ref::steal(text);
      // An identifier that is not UTF-8 is shown as "unknown", never as an error.
      PyErr_Clear();
    }
    return call_frame::from_text("unknown");
  });
}

// The borrow lasts until the result has been built, so the handle is read while the object is held
// as shared. Other readers can hold the same kind of borrow at the same time.
PyObject* get_optimal_sample_rate(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    Model* model = call_frame::instance<ModelFields>(self);
    call_frame::SharedBorrow borrow(model->borrow);
    return call_frame::from_u32(qor_sdk_wrapper::optimal_sample_rate(model->fields.handle.get()));
  });
}

constexpr call_frame::Signature kBlockSizeArgs =
    call_frame::signature_of<kGetOptimalBlockSize>("Model");

// The rate comes from the caller and need not be the model's native one. The borrow is taken
// before the arguments are examined and stays in place through the core call.
PyObject* get_optimal_block_size(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return call_frame::call([&] {
    Model* model = call_frame::instance<ModelFields>(self);
    call_frame::SharedBorrow borrow(model->borrow);
    const auto values = kBlockSizeArgs.match(args, nargs, kwnames);
    // The conversion to an unsigned 32-bit value comes before the core call, so a value that fails
    // to convert does not reach the core.
    uint32_t rate =
        call_frame::convert("sample_rate", [&] { return call_frame::to_u32(values[0]); });
    size_t block = qor_sdk_wrapper::optimal_block_size(model->fields.handle.get(), rate);
    // The block size is a size_t, which can be wider than the 32-bit rate, so it gets its own
    // conversion. PyLong_FromSize_t returns null when it fails, hence the check.
    return call_frame::checked(PyLong_FromSize_t(block));
  });
}

constexpr const char kClassDoc[] =
    "High-level wrapper for a Kestrova model.\n"
    "\n"
    "Offers a safe interface to the core library and handles memory management\n"
    "automatically.\n"
    "\n"
    "Example:\n"
    "    >>> model = Model.from_file(\"/path/to/model.qormodel\")\n"
    "    >>> processor = Processor(model)\n"
    "    >>> processor.initialize(ProcessorConfig.optimal(model))";

// The type keeps a pointer to this table instead of copying it, so it needs static storage. The
// row of nulls marks the end; without it the interpreter would read past the array.
PyMethodDef kMethods[] = {
    call_frame::method_row<kFromFile>(from_file),
    call_frame::method_row<kDownload>(download),
    call_frame::method_row<kDownloadAsync>(download_async),
    call_frame::method_row<kGetId>(get_id),
    call_frame::method_row<kGetOptimalSampleRate>(get_optimal_sample_rate),
    call_frame::method_row<kGetOptimalBlockSize>(get_optimal_block_size),
    {nullptr, nullptr, 0, nullptr},
};

// There is no Py_tp_new entry, in keeping with the flag in kSpec that forbids direct construction.
// The const_cast is needed because a slot holds a plain void pointer.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_frame::instance_dealloc<ModelFields>)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};

// Type-stub records.
constexpr stubs::Method kMethodStubs[] = {
    kFromFile, kDownload, kDownloadAsync, kGetId, kGetOptimalSampleRate, kGetOptimalBlockSize,
};
// The stub records and kMethods are separate tables, and nothing here compares them. A new method
// needs an entry in both, or it will be callable but undescribed, or described but absent.
stubs::Class class_stub{"Model", kClassDoc, {}, {}, {}};
stubs::MethodBlock methods_stub{"Model", kMethodStubs};

// Calling Model() from Python raises TypeError because instantiation is disallowed; from_file
// creates objects through new_instance instead. Without the base-type flag the class cannot be
// subclassed, and as an immutable type its attributes cannot be reassigned. The size covers the
// whole Instance, including the borrow state and the handle.
PyType_Spec kSpec = {
    "qor_sdk.Model", static_cast<int>(sizeof(Model)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

// A function-local static is constructed on the first call, so code in other source files can ask
// for the class without depending on the order in which globals are initialised. ModelArg uses
// this same object for its type check.
call_frame::LazyClass& model_class() {
  static call_frame::LazyClass cls{"Model", &kSpec};
  return cls;
}

}  // namespace qor_sdk::model
