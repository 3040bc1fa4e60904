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

namespace qor_sdk::call_frame {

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

// The type of one enumeration class: its documentation and the shared slots, `__repr__` and
// the members' creation bound to its definition. Built in place at namespace scope (the spec
// points at the slots).
template <const EnumDef& Def>
struct EnumType {
  static PyObject* repr(PyObject* self) { return enum_repr(self, Def); }
  static bool complete(PyTypeObject* cls) { return fill_enum_members(cls, Def); }

  // `qualified_name` is "qor_sdk." + the class name.
  EnumType(const char* qualified_name, const char* doc) noexcept
      : slots{{Py_tp_doc, const_cast<char*>(doc)},
              {Py_tp_dealloc, reinterpret_cast<void*>(instance_dealloc<EnumFields>)},
              {Py_tp_repr, reinterpret_cast<void*>(repr)},
              {Py_nb_int, reinterpret_cast<void*>(enum_int)},
              {Py_tp_richcompare, reinterpret_cast<void*>(enum_richcompare)},
              {0, nullptr}},
        spec{qualified_name, static_cast<int>(sizeof(Instance<EnumFields>)), 0,
             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
             slots} {}
  EnumType(const EnumType&) = delete;
  EnumType& operator=(const EnumType&) = delete;

  PyType_Slot slots[6];
  PyType_Spec spec;
};

// A `parameter` argument: a member of `cls`, read under a shared borrow. Raises the call
// frame's argument error for anything else (plain integers included).
uint8_t enum_arg(PyObject* object, LazyClass& cls);

}  // namespace qor_sdk::call_frame
