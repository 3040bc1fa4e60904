#pragma once
// Conversions of Python arguments to C++ values, with the module's refusal texts, and the
// "while processing '<name>'" note attached to a failing conversion.
// Every converter raises (PythonError, exception set) when it refuses a value.

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "src/frame/frame.h"

namespace qor_sdk::call_frame {

// Attaches the note "while processing '<param>'" to the current exception.
void add_processing_note(const char* param);

// Runs one argument conversion; a failure keeps its exception and gains the note.
template <class Convert>
auto convert(const char* param, Convert&& conversion) -> decltype(conversion()) {
  try {
    return conversion();
  } catch (const PythonError&) {
    add_processing_note(param);
    throw;
  }
}

// The interpreter's qualified name of the object's type.
std::string type_name(PyObject* object);

// Raises TypeError "'<type>' object is not an instance of '<expected>'".
[[noreturn]] void raise_not_instance(PyObject* object, std::string_view expected);

// An int (or an object with __index__) read as a signed long, then range-checked:
// OverflowError "number too small to fit in target type" / "number too large to fit in
// target type".
uint32_t to_u32(PyObject* value);
int32_t to_i32(PyObject* value);
// The interpreter's own unsigned 64-bit conversion and its errors.
uint64_t to_u64(PyObject* value);
// Any object the interpreter's float conversion accepts, rounded to single precision.
float to_f32(PyObject* value);
// Only True and False, or a NumPy bool scalar.
bool to_bool(PyObject* value);
// A str (subclasses included) as UTF-8.
std::string to_text(PyObject* value);
// A str, bytes or os.PathLike object through the path protocol; str is encoded with the
// file-system encoding. The bytes as the operating system takes them.
std::string to_path(PyObject* value);

Ref from_text(std::string_view text);
Ref from_u32(uint32_t value);
Ref from_i32(int32_t value);
Ref from_f32(float value);
Ref from_bool(bool value);

}  // namespace qor_sdk::call_frame
