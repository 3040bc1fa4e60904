/*
 * Converts argument objects to C++ values and C++ results to new Python objects. A failed
 * conversion sets a Python exception and throws PythonError, so callers get either a usable value
 * or an unwind. The code calls the interpreter throughout, so the caller must hold the interpreter
 * lock.
 */
#include "src/frame/convert.h"

#include <climits>

namespace qor_sdk::call_frame {

// Takes the pending exception out of the interpreter, since add_note must not be called while one
// is set, and puts the same exception back afterwards. Normalising first ensures there is an
// instance to carry the note.
void add_processing_note(const char* param) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value == nullptr) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  // Normalising does not attach the traceback to the instance, so that is done by hand.
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  std::string note = std::string("while processing '") + param + "'";
  PyObject* result = PyObject_CallMethod(value, "add_note", "s", note.c_str());
  if (result == nullptr) {
    // The original failure matters more than its note.
    PyErr_Clear();
  }
  Py_XDECREF(result);
  PyErr_Restore(type, value, traceback);
}

// The qualified name leaves out the module, so a NumPy array shows as 'ndarray'.
std::string type_name(PyObject* object) {
  PyObject* name = PyType_GetQualName(Py_TYPE(object));
  if (name == nullptr) throw_python_error();
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name, &size);
  if (text == nullptr) {
    Py_DECREF(name);
    throw_python_error();
  }
  std::string result(text, static_cast<size_t>(size));
  Py_DECREF(name);
  return result;
}

void raise_not_instance(PyObject* object, std::string_view expected) {
  // Appended piece by piece: GCC 12 at -O3 reports a false overlap for "'" + a temporary.
  std::string text = "'";
  text += type_name(object);
  text += "' object is not an instance of '";
  text.append(expected);
  text += "'";
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw_python_error();
}

namespace {

long to_long(PyObject* value) {
  long result = PyLong_AsLong(value);
  // -1 is both a valid value and the error mark; only a pending exception tells them apart.
  if (result == -1 && PyErr_Occurred()) throw_python_error();
  return result;
}

[[noreturn]] void raise_overflow(bool too_small) {
  PyErr_SetString(PyExc_OverflowError, too_small ? "number too small to fit in target type"
                                                 : "number too large to fit in target type");
  throw_python_error();
}

bool is_numpy_bool(PyObject* value) {
  PyTypeObject* type = Py_TYPE(value);
  // NumPy names its scalar type "numpy.bool" (2.x) or "numpy.bool_" (1.x).
  std::string_view name = type->tp_name;
  return name == "numpy.bool" || name == "numpy.bool_";
}

}  // namespace

// The range is checked before the cast, which would otherwise wrap: -1 would become 4294967295.
uint32_t to_u32(PyObject* value) {
  long v = to_long(value);
  if (v < 0) raise_overflow(true);
  if (static_cast<unsigned long>(v) > UINT32_MAX) raise_overflow(false);
  return static_cast<uint32_t>(v);
}

int32_t to_i32(PyObject* value) {
  // An int beyond the platform's long is out of range all the same, and reported as such
  // rather than with the interpreter's text about longs.
  int beyond_long = 0;
  long v = PyLong_AsLongAndOverflow(value, &beyond_long);
  // On overflow the call returns -1 without setting an exception, so without this test 2**80 would
  // come out as -1. The flag's sign tells which end was passed.
  if (beyond_long != 0) raise_overflow(beyond_long < 0);
  if (v == -1 && PyErr_Occurred()) throw_python_error();
  if (v < INT32_MIN) raise_overflow(true);
  if (v > INT32_MAX) raise_overflow(false);
  return static_cast<int32_t>(v);
}

uint64_t to_u64(PyObject* value) {
  // Accepts whatever has __index__, such as NumPy integers, and refuses floats. A negative number
  // fails in the next call with OverflowError.
  Ref index = checked(PyNumber_Index(value));
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
  return v;
}

float to_f32(PyObject* value) {
  double v = PyFloat_Check(value) ? PyFloat_AS_DOUBLE(value) : PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) throw_python_error();
  return static_cast<float>(v);
}

// Accepts True, False and NumPy's boolean scalars only; the integers 0 and 1 raise TypeError. The
// NumPy type is recognised by name, which needs no NumPy header.
bool to_bool(PyObject* value) {
  if (value == Py_True) return true;
  if (value == Py_False) return false;
  if (is_numpy_bool(value)) {
    int truth = PyObject_IsTrue(value);
    if (truth < 0) throw_python_error();
    return truth != 0;
  }
  raise_not_instance(value, "bool");
}

std::string to_text(PyObject* value) {
  if (!PyUnicode_Check(value)) raise_not_instance(value, "str");
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (text == nullptr) throw_python_error();
  // Built with the explicit size, so a null character inside the string does not cut it short.
  return std::string(text, static_cast<size_t>(size));
}

// Takes str, bytes or an os.PathLike object. A str is encoded with the filesystem encoding, while
// bytes are used as they stand.
std::string to_path(PyObject* value) {
  Ref path = checked(PyOS_FSPath(value));
  Ref bytes;
  if (PyUnicode_Check(path.get())) {
    bytes = checked(PyUnicode_EncodeFSDefault(path.get()));
  } else {
    bytes = std::move(path);
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) throw_python_error();
  return std::string(data, static_cast<size_t>(size));
}

// Invalid UTF-8 raises UnicodeDecodeError, as "strict" replaces nothing.
Ref from_text(std::string_view text) {
  return checked(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

Ref from_u32(uint32_t value) { return checked(PyLong_FromUnsignedLong(value)); }
Ref from_i32(int32_t value) { return checked(PyLong_FromLong(value)); }
Ref from_f32(float value) { return checked(PyFloat_FromDouble(static_cast<double>(value))); }
// True and False already exist, so unlike the conversions above this one allocates nothing and
// needs no check.
Ref from_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

}  // namespace qor_sdk::call_frame
