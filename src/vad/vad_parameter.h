#pragma once
// The VadParameter enumeration: the parameter ids of the voice-activity context entries.

#include <Python.h>

#include <cstdint>

#include "src/frame/classes.h"
#include "src/frame/stubs.h"

namespace qor_sdk::vad {

call_frame::LazyClass& vad_parameter_class();

// A `parameter` argument: a VadParameter member (a plain integer is refused), its id.
uint8_t vad_parameter_arg(PyObject* object);

// Type-stub records of the context methods that take a VadParameter (of VadContext and
// EnergyVadContext): (parameter) and (parameter, value).
inline constexpr call_frame::stubs::Type kVadParameterType = call_frame::stubs::own("VadParameter");
inline constexpr call_frame::stubs::Param kParameterStub[] = {{"parameter", kVadParameterType}};
inline constexpr call_frame::stubs::Param kSetParameterStub[] = {
    {"parameter", kVadParameterType}, {"value", call_frame::stubs::kFloat}};

}  // namespace qor_sdk::vad
