/*
 * Builds the module's Python exception classes from one table and turns the wrapper's errors into
 * instances of them. Each row of kDefs gives a name, a docstring and a shape, and templates
 * indexed by row generate the constructor, initialiser, type spec and stub records. make_exception
 * finds the row for an error's kind, packs the arguments its shape wants and calls the class, so
 * instances made in C++ pass through the same exception_new and exception_init as those made in
 * Python. kDefs, kClasses and the template index share one order and must keep it.
 */
#include "src/error/exceptions.h"

#include <array>
#include <string>
#include <string_view>

#include "sdk-wrapper/src/error_kinds.h"
#include "sdk-wrapper/src/fault.h"
#include "src/frame/args.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/stubs.h"

namespace qor_sdk::error {

namespace {

using call_frame::Ref;
using qor_sdk_wrapper::SdkError;

// Instance layout: the base exception's fields, this module's fields, the borrow flag.
struct ExceptionObject {
  // Must stay first: the interpreter and the base class's functions treat a pointer to this object
  // as a pointer to PyBaseExceptionObject.
  PyBaseExceptionObject base;
  // Held by pointer because CPython allocates the object as zeroed memory and runs no C++
  // constructor. Null therefore means not set yet, which the deallocator can delete without harm.
  std::string* message;
  // Set only for the kMessageDetails shape; null in the others.
  std::string* details;
  int32_t error_code;
  call_frame::BorrowFlag borrow;
};

ExceptionObject* as_exception(PyObject* object) {
  return reinterpret_cast<ExceptionObject*>(object);
}

PyTypeObject* exception_base() { return reinterpret_cast<PyTypeObject*>(PyExc_Exception); }

// Decides which arguments a constructor takes, which fields are filled and which getters exist:
// message alone, message with details, or message with an integer error_code.
enum class Shape { kMessage, kMessageDetails, kMessageCode };

struct ExceptionDef {
  const char* name;
  const char* qualified_name;
  const char* doc;  // without the text signature, which the constructor's record gives
  Shape shape;
};

constexpr char kTaskErrorName[] = "AsyncTaskError";

// The position of a row is its registration index. The array size is written out, so adding a
// class means changing the 15 as well.
constexpr std::array<ExceptionDef, 15> kDefs = {{
    {"ParameterOutOfRangeError", "qor_sdk.ParameterOutOfRangeError",
     "Parameter value is outside the acceptable range. Check documentation for valid values.",
     Shape::kMessage},
    {"NotInitializedError", "qor_sdk.NotInitializedError",
     "Handle must be initialized before this operation. Call `Processor.initialize`, "
     "`Vad.initialize`, or `Collector.initialize` first.",
     Shape::kMessage},
    {"AudioConfigUnsupportedError", "qor_sdk.AudioConfigUnsupportedError",
     "Audio configuration (sample_rate, block_size) is not supported by the model.",
     Shape::kMessage},
    {"AudioConfigMismatchError", "qor_sdk.AudioConfigMismatchError",
     "Audio configuration differs from the one provided during initialization.", Shape::kMessage},
    {"InternalError", "qor_sdk.InternalError", "Internal error occurred. Contact support.",
     Shape::kMessage},
    {"ParameterFixedError", "qor_sdk.ParameterFixedError",
     "The requested parameter is read-only for this model type and cannot be modified.\n"
     "\n"
     ".. deprecated::\n"
     "    This error is no longer raised by the SDK.",
     Shape::kMessage},
    {"ModelInvalidError", "qor_sdk.ModelInvalidError",
     "The model file is invalid or corrupted. Verify the file is correct.", Shape::kMessage},
    {"ModelVersionUnsupportedError", "qor_sdk.ModelVersionUnsupportedError",
     "The model file version is not compatible with this SDK version.", Shape::kMessage},
    {"ModelTypeUnsupportedError", "qor_sdk.ModelTypeUnsupportedError",
     "The model type is not supported by this operation.", Shape::kMessage},
    {"FilePathInvalidError", "qor_sdk.FilePathInvalidError", "The file path is invalid.",
     Shape::kMessage},
    {"FileSystemError", "qor_sdk.FileSystemError",
     "The model file cannot be opened due to a filesystem error. Verify that the file exists.",
     Shape::kMessage},
    {"ModelDataUnalignedError", "qor_sdk.ModelDataUnalignedError",
     "The model data is not aligned to 64 bytes.", Shape::kMessage},
    {"ModelDownloadError", "qor_sdk.ModelDownloadError", "Model download error occurred.",
     Shape::kMessageDetails},
    {"UnknownError", "qor_sdk.UnknownError", "Unknown error code encountered.",
     Shape::kMessageCode},
    // Not an error kind of the wrapper: the asyncio bridge's own class, for a task that failed
    // where no error was expected (a defect of this module, reported to the awaiting code
    // instead of ending the process).
    {kTaskErrorName, "qor_sdk.AsyncTaskError",
     "The background task behind an awaitable failed unexpectedly. This is a bug in qor_sdk; "
     "the message tells what went wrong.",
     Shape::kMessage},
}};

// Registration index of the class named `name`.
constexpr size_t class_index(std::string_view name) {
  // Compares text, not pointers. A name that is not found gives kDefs.size(), here 15, which is
  // one past the last row and must not be used as an index.
  for (size_t i = 0; i < kDefs.size(); ++i) {
    if (name == kDefs[i].name) return i;
  }
  return kDefs.size();
}

// Registration index of the class that reports `kind`, found by the class name of the kind's
// row.
constexpr size_t class_index(SdkError::Kind kind) {
  return class_index(qor_sdk_wrapper::error_kind_row(kind).class_name);
}

// Every kind's class is registered, with the fields its payload fills.
static_assert([] {
  // Checked at compile time so that make_exception can index the tables without testing for a
  // missing class. AsyncTaskError has no error kind and so is not covered by this loop.
  for (const qor_sdk_wrapper::ErrorKindRow& row : qor_sdk_wrapper::kErrorKinds) {
    const size_t index = class_index(row.kind);
    // Must come before the shape test, which would otherwise read past the end of kDefs.
    if (index == kDefs.size()) return false;
    const Shape expected = row.kind == SdkError::Kind::ModelDownload ? Shape::kMessageDetails
                           : row.kind == SdkError::Kind::Unknown     ? Shape::kMessageCode
                                                                     : Shape::kMessage;
    if (kDefs[index].shape != expected) return false;
  }
  return true;
}());

// The records of the constructors, and the type-stub records: one class and one constructor
// block per row of the table.
namespace stubs = call_frame::stubs;
constexpr stubs::Param kMessageStub[] = {{"message", stubs::kStr}};
constexpr stubs::Param kDetailsStub[] = {{"message", stubs::kStr}, {"details", stubs::kStr}};
constexpr stubs::Param kCodeStub[] = {{"message", stubs::kStr}, {"error_code", stubs::kInt}};
constexpr stubs::Member kMessageGetterStubs[] = {{"message", stubs::kStr, nullptr}};
constexpr stubs::Member kDetailsGetterStubs[] = {{"message", stubs::kStr, nullptr},
                                                 {"details", stubs::kStr, nullptr}};
constexpr stubs::Member kCodeGetterStubs[] = {{"message", stubs::kStr, nullptr},
                                              {"error_code", stubs::kInt, nullptr}};
constexpr stubs::Type kExceptionBases[] = {stubs::kException};

// A shape's constructor parameters and getters.
struct ShapeStub {
  std::span<const stubs::Param> params;
  std::span<const stubs::Member> getters;
};

constexpr ShapeStub shape_stub(Shape shape) {
  // kMessage leaves the switch and shares the final return, which also gives the function a value
  // on every path.
  switch (shape) {
    case Shape::kMessage: break;
    case Shape::kMessageDetails: return {kDetailsStub, kDetailsGetterStubs};
    case Shape::kMessageCode: return {kCodeStub, kCodeGetterStubs};
  }
  return {kMessageStub, kMessageGetterStubs};
}

// The constructor of row I, and the class's docstring with the constructor's text signature.
template <size_t I>
struct ExceptionStub {
  // The same record supplies the signature matched at run time and the one shown in the docstring
  // and type stub, so they cannot drift apart. Its parameter order fixes the meaning of values[0]
  // and values[1] below.
  static constexpr stubs::Method constructor{"__new__", shape_stub(kDefs[I].shape).params,
                                             stubs::own(kDefs[I].name), nullptr,
                                             stubs::MethodKind::kConstructor};
  static constexpr stubs::SignedDoc signed_doc = stubs::signed_doc_of(constructor, kDefs[I].doc);
  static constexpr auto doc =
      stubs::signed_text<stubs::write_signed_doc(signed_doc, nullptr)>(signed_doc);
};

// The positional form of the matched arguments, which becomes the instance's `args`.
Ref positional_args(Shape shape, PyObject* const* values) {
  // PyTuple_Pack takes its own references, so the borrowed argument values need not outlive the
  // tuple.
  if (shape == Shape::kMessage) return call_frame::checked(PyTuple_Pack(1, values[0]));
  return call_frame::checked(PyTuple_Pack(2, values[0], values[1]));
}

// Converts every argument before creating the object, so bad input never leaves a half-filled
// exception. For example, UnknownError(error_code=7, message="boom") gives args ("boom", 7),
// message "boom" and error_code 7, while details stays null.
template <size_t I>
PyObject* exception_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_frame::call([&]() -> Ref {
    constexpr const ExceptionDef& def = kDefs[I];
    constexpr call_frame::Signature signature =
        call_frame::signature_of<ExceptionStub<I>::constructor>(def.name);
    const auto values = signature.match(args, kwargs);
    std::string message =
        call_frame::convert("message", [&] { return call_frame::to_text(values[0]); });
    std::string details;
    int32_t error_code = 0;
    if (def.shape == Shape::kMessageDetails) {
      details = call_frame::convert("details", [&] { return call_frame::to_text(values[1]); });
    } else if (def.shape == Shape::kMessageCode) {
      error_code = call_frame::convert("error_code", [&] { return call_frame::to_i32(values[1]); });
    }
    Ref positional = positional_args(def.shape, values.data());
    // Called through the base so that the base part is set up as for a built-in exception.
    // Keywords have already been folded into the tuple, hence the null.
    Ref object = call_frame::checked(exception_base()->tp_new(type, positional.get(), nullptr));
    ExceptionObject* self = as_exception(object.get());
    // If an allocation throws here, the reference in object is dropped and the deallocator runs on
    // the partly filled instance; fields not yet set are null and delete ignores them.
    self->message = new std::string(std::move(message));
    if (def.shape == Shape::kMessageDetails) self->details = new std::string(std::move(details));
    self->error_code = error_code;
    self->borrow = 0;
    return object;
  });
}

// Accepts the constructor's arguments by position or by name (the inherited initialiser
// refuses keywords) and sets `args` to their positional form.
template <size_t I>
int exception_init(PyObject* object, PyObject* args, PyObject* kwargs) {
  return call_frame::call_status([&] {
    constexpr const ExceptionDef& def = kDefs[I];
    constexpr call_frame::Signature signature{def.name, "__init__",
                                              call_frame::kParamsOf<ExceptionStub<I>::constructor>};
    const auto values = signature.match(args, kwargs);
    Ref positional = positional_args(def.shape, values.data());
    // Stores the new tuple before releasing the old one, so code that runs during the release
    // never sees a dangling args.
    Py_XSETREF(as_exception(object)->base.args, positional.release());
  });
}

// Releasing one exception releases its context, cause and traceback, which may be exceptions
// of this module again: a long chain would recurse once per link. The trashcan defers the
// release of deep links to the outermost call, as the built-in exceptions do; the base
// deallocator's own trashcan never engages for this class, whose deallocator is this one.
void exception_dealloc(PyObject* object) {
  // The object must leave the collector before its fields are torn down, and before the trashcan
  // may queue it. A deferred object comes through here a second time, which is fine because
  // untracking an untracked object does nothing.
  PyObject_GC_UnTrack(object);
  Py_TRASHCAN_BEGIN(object, exception_dealloc) call_frame::call_release([object] {
    // Read now because the base deallocator frees the object, and the type is still needed after
    // that.
    PyTypeObject* type = Py_TYPE(object);
    ExceptionObject* self = as_exception(object);
    delete self->message;
    self->message = nullptr;
    delete self->details;
    self->details = nullptr;
    exception_base()->tp_dealloc(object);
    // An instance of a heap type owns a reference to its type. The base deallocator belongs to a
    // static type and does not drop it, so without this line each exception would leak one.
    Py_DECREF(type);
  });
  Py_TRASHCAN_END
}

int exception_traverse(PyObject* object, visitproc visit, void* arg) {
  // Reports the instance's reference to its heap type, which the base traversal does not visit.
  // Without it the collector could not account for cycles that run through the class.
  Py_VISIT(Py_TYPE(object));
  return exception_base()->tp_traverse(object, visit, arg);
}

// Only the base fields can take part in reference cycles. The strings stay until deallocation, so
// the getters still work on a cleared object.
int exception_clear(PyObject* object) { return exception_base()->tp_clear(object); }

const std::string& text_field(std::string* field) {
  // exception_new fills the field before the object can be seen, so null here means a broken
  // invariant, not a user mistake, and is reported as a fault.
  if (field == nullptr) qor_sdk_wrapper::fault("exception object without its text field");
  return *field;
}

// Builds a new str from the stored text at each access, so assigning to args in Python does not
// alter it. The null setter in the getter tables makes the attribute read-only.
PyObject* get_message(PyObject* object, void*) {
  return call_frame::call([object] {
    ExceptionObject* self = as_exception(object);
    call_frame::SharedBorrow borrow(self->borrow);
    return call_frame::from_text(text_field(self->message));
  });
}

// Listed only in kDetailsGetters, the table of the one shape whose constructor sets this field.
PyObject* get_details(PyObject* object, void*) {
  return call_frame::call([object] {
    ExceptionObject* self = as_exception(object);
    call_frame::SharedBorrow borrow(self->borrow);
    return call_frame::from_text(text_field(self->details));
  });
}

PyObject* get_error_code(PyObject* object, void*) {
  return call_frame::call([object] {
    ExceptionObject* self = as_exception(object);
    call_frame::SharedBorrow borrow(self->borrow);
    return call_frame::from_i32(self->error_code);
  });
}

PyGetSetDef kMessageGetters[] = {
    {"message", get_message, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef kDetailsGetters[] = {
    {"message", get_message, nullptr, nullptr, nullptr},
    {"details", get_details, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef kCodeGetters[] = {
    {"message", get_message, nullptr, nullptr, nullptr},
    {"error_code", get_error_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Must agree with the fields exception_new fills for the same shape: offering details on a
// kMessage class would end in the fault of text_field.
PyGetSetDef* getters_of(Shape shape) {
  switch (shape) {
    case Shape::kMessage: return kMessageGetters;
    case Shape::kMessageDetails: return kDetailsGetters;
    case Shape::kMessageCode: return kCodeGetters;
  }
  return kMessageGetters;
}

// Each row gets its own slots, spec and class object as static members, so their addresses stay
// valid for the life of the program.
template <size_t I>
struct ExceptionSpec {
  static inline PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(ExceptionStub<I>::doc.text)},
      {Py_tp_new, reinterpret_cast<void*>(exception_new<I>)},
      {Py_tp_init, reinterpret_cast<void*>(exception_init<I>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(exception_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(exception_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(exception_clear)},
      {Py_tp_getset, getters_of(kDefs[I].shape)},
      {0, nullptr},
  };
  static inline PyType_Spec spec = {
      kDefs[I].qualified_name,
      static_cast<int>(sizeof(ExceptionObject)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
      slots,
  };
  static inline call_frame::LazyClass cls{kDefs[I].name, &spec, &PyExc_Exception};
};

template <size_t... I>
constexpr std::array<call_frame::LazyClass*, sizeof...(I)> make_table(std::index_sequence<I...>) {
  // Expands in index order, so element i is the class of kDefs[i].
  return {&ExceptionSpec<I>::cls...};
}

// One class record and one constructor block for each row, expanded from the same pack. The span
// of length 1 wraps the single constructor record.
template <size_t... I>
struct ExceptionStubs {
  stubs::Class classes[sizeof...(I)] = {{kDefs[I].name,
                                         ExceptionStub<I>::doc.text,
                                         shape_stub(kDefs[I].shape).getters,
                                         {},
                                         kExceptionBases}...};
  stubs::MethodBlock blocks[sizeof...(I)] = {
      {kDefs[I].name, std::span(&ExceptionStub<I>::constructor, 1)}...};
};

// Used only inside decltype, to turn the index sequence into the matching ExceptionStubs type. It
// is never called, so it needs no body.
template <size_t... I>
ExceptionStubs<I...> exception_stubs_of(std::index_sequence<I...>);

decltype(exception_stubs_of(std::make_index_sequence<kDefs.size()>())) exception_stubs;

const std::array<call_frame::LazyClass*, kDefs.size()> kClasses =
    make_table(std::make_index_sequence<kDefs.size()>());

}  // namespace

std::span<call_frame::LazyClass* const> exception_classes() { return kClasses; }

// The static_assert above guarantees a valid index for each registered kind. For an Unknown error
// with code 42 the class is called with (message, 42); for a download error the second argument is
// error.text().
Ref make_exception(const SdkError& error) {
  const size_t index = class_index(error.kind());
  PyTypeObject* cls = kClasses[index]->get();
  Ref message = call_frame::from_text(error.message());
  Ref args;
  switch (kDefs[index].shape) {
    case Shape::kMessageDetails: {
      Ref details = call_frame::from_text(error.text());
      args = call_frame::checked(PyTuple_Pack(2, message.get(), details.get()));
      break;
    }
    case Shape::kMessageCode: {
      Ref code = call_frame::from_i32(error.code());
      args = call_frame::checked(PyTuple_Pack(2, message.get(), code.get()));
      break;
    }
    case Shape::kMessage: args = call_frame::checked(PyTuple_Pack(1, message.get())); break;
  }
  // An ordinary Python call, so the arguments are matched and converted again by exception_new.
  // Their order must therefore follow the shape's parameter record.
  return call_frame::checked(PyObject_Call(reinterpret_cast<PyObject*>(cls), args.get(), nullptr));
}

Ref make_task_error(std::string_view fault_text) {
  std::string message = kTaskErrorPrefix;
  // An empty text still gives a readable message: the prefix followed by "unknown error".
  message.append(fault_text.empty() ? std::string_view("unknown error") : fault_text);
  PyTypeObject* cls = kClasses[class_index(kTaskErrorName)]->get();
  // The "replace" handler turns invalid UTF-8 into U+FFFD instead of raising, so a garbled fault
  // text cannot hide the task failure behind a decoding error.
  Ref text = call_frame::checked(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  return call_frame::checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(cls), text.get()));
}

}  // namespace qor_sdk::error
