#pragma once
// The closed, integer-valued enumerations of the module (ProcessorParameter, VadParameter):
// each member is one object of its class for the life of the process, stored as a class
// attribute. Members convert to int, show as "<Class>.<Member>" and compare for equality with
// members of their class and with integers; ordering is refused and they are unhashable
// (equality without a hash).

#include <Python.h>

#include <cstdint>
#include <span>

#include "src/frame/classes.h"

namespace qor_sdk::frame {

struct EnumFields {
  uint8_t value;
};

// One enumeration class: its member names in value order (the value is the index) and one
// process-wide cell per member.
struct EnumDef {
  const char* class_name;
  std::span<const char* const> members;
  std::span<PyObject*> cells;
};

// Creates the members of a newly created class, stores them in the cells (once per process)
// and sets them as class attributes. False with an exception set on failure.
bool fill_enum_members(PyTypeObject* cls, const EnumDef& def);

// The shared slots: `__repr__` (needs the definition), `__int__` and rich comparison.
PyObject* enum_repr(PyObject* self, const EnumDef& def);
PyObject* enum_int(PyObject* self);
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op);

// A `parameter` argument: a member of `cls`, read under a shared borrow. Raises the call
// frame's argument error for anything else (plain integers included).
uint8_t enum_arg(PyObject* object, LazyClass& cls);

}  // namespace qor_sdk::frame
