#pragma once
// The ProcessorParameter enumeration: the parameter ids of the processor context entries.

#include <Python.h>

#include <cstdint>

#include "src/frame/classes.h"

namespace qor_sdk::processor {

call_frame::LazyClass& processor_parameter_class();

// A `parameter` argument: a ProcessorParameter member (a plain integer is refused), its id.
uint8_t processor_parameter_arg(PyObject* object);

}  // namespace qor_sdk::processor
