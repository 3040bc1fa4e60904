#include "src/frame/enumeration.h"

#include <string>

#include "src/frame/convert.h"
#include "src/frame/frame.h"

namespace qor_sdk::call_frame {

namespace {

uint8_t value_of(PyObject* member) {
  Instance<EnumFields>* self = instance<EnumFields>(member);
  SharedBorrow borrow(self->borrow);
  return self->fields.value;
}

}  // namespace

bool fill_enum_members(PyTypeObject* cls, const EnumDef& def) {
  LockScope scope;
  try {
    // Members are made before any cell is filled: a class whose completion fails is dropped,
    // and the cells must never hold members of a dropped class.
    Ref made[8];
    if (def.members.size() > std::size(made) || def.cells.size() != def.members.size()) {
      PyErr_SetString(PyExc_SystemError, "enumeration table out of shape");
      return false;
    }
    for (size_t i = 0; i < def.members.size(); ++i) {
      made[i] = def.cells[i] != nullptr ? Ref::borrow(def.cells[i])
                                        : new_instance(cls, EnumFields{static_cast<uint8_t>(i)});
    }
    // The class is immutable (attribute assignment from Python is refused, so the members
    // stay the same objects); they are placed in its dictionary directly while it is
    // completed, before anything else can see it.
    for (size_t i = 0; i < def.members.size(); ++i) {
      if (PyDict_SetItemString(cls->tp_dict, def.members[i], made[i].get()) < 0) return false;
    }
    PyType_Modified(cls);
    for (size_t i = 0; i < def.members.size(); ++i) {
      // The cell keeps its reference for the life of the process.
      if (def.cells[i] == nullptr) def.cells[i] = made[i].release();
    }
    return true;
  } catch (const PythonError&) {
    return false;
  }
}

PyObject* enum_repr(PyObject* self, const EnumDef& def) {
  return call([&] {
    uint8_t value = value_of(self);
    std::string text = def.class_name;
    text += '.';
    text += value < def.members.size() ? def.members[value] : "?";
    return from_text(text);
  });
}

PyObject* enum_int(PyObject* self) {
  return call([self] { return checked(PyLong_FromLong(value_of(self))); });
}

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  return call([&] {
    if (op != Py_EQ && op != Py_NE) return Ref::borrow(Py_NotImplemented);
    long mine = value_of(self);
    long theirs = 0;
    if (Py_TYPE(other) == Py_TYPE(self)) {
      theirs = value_of(other);
    } else {
      theirs = PyLong_AsLong(other);
      if (theirs == -1 && PyErr_Occurred()) {
        // Neither a member nor an integer: the interpreter falls back to identity.
        PyErr_Clear();
        return Ref::borrow(Py_NotImplemented);
      }
    }
    return from_bool((mine == theirs) == (op == Py_EQ));
  });
}

uint8_t enum_arg(PyObject* object, LazyClass& cls) {
  Borrowed<EnumFields> member(object, cls);
  return member->value;
}

}  // namespace qor_sdk::call_frame
