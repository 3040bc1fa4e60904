#pragma once
// The VadParameter enumeration: the parameter ids of the voice-activity context entries.

#include <Python.h>

#include <cstdint>

#include "src/frame/classes.h"

namespace qor_sdk::vad {

frame::LazyClass& vad_parameter_class();

// A `parameter` argument: a VadParameter member (a plain integer is refused), its id.
uint8_t vad_parameter_arg(PyObject* object);

}  // namespace qor_sdk::vad
