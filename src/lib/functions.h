#pragma once
// The module-level functions of qor_sdk and the table they are registered from.

#include <Python.h>

namespace qor_sdk {

// Functions in registration order, terminated by an all-null entry.
extern PyMethodDef module_functions[];

}  // namespace qor_sdk
