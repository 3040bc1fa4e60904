// ProcessorParameter: Bypass (0), EnhancementLevel (1), VoiceGain (2). Members are made with
// the class and kept for the life of the process.

#include "src/processor/processor_parameter.h"

#include <iterator>

#include "src/frame/enumeration.h"

namespace qor_sdk::processor {

namespace {

constexpr const char* kMembers[] = {"Bypass", "EnhancementLevel", "VoiceGain"};
PyObject* cells[std::size(kMembers)] = {};
const frame::EnumDef kDef{"ProcessorParameter", kMembers, cells};

bool complete(PyTypeObject* cls) { return frame::fill_enum_members(cls, kDef); }

PyObject* repr(PyObject* self) { return frame::enum_repr(self, kDef); }

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Configurable parameters for audio enhancement.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(frame::instance_dealloc<frame::EnumFields>)},
    {Py_tp_repr, reinterpret_cast<void*>(repr)},
    {Py_nb_int, reinterpret_cast<void*>(frame::enum_int)},
    {Py_tp_richcompare, reinterpret_cast<void*>(frame::enum_richcompare)},
    {0, nullptr},
};

PyType_Spec kSpec = {"qor_sdk.ProcessorParameter",
                     static_cast<int>(sizeof(frame::Instance<frame::EnumFields>)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

frame::LazyClass& processor_parameter_class() {
  static frame::LazyClass cls{"ProcessorParameter", &kSpec, nullptr, complete};
  return cls;
}

uint8_t processor_parameter_arg(PyObject* object) {
  return frame::enum_arg(object, processor_parameter_class());
}

}  // namespace qor_sdk::processor
