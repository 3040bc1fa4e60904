#pragma once
// The module's fourteen exception classes, in registration order, and the conversion of the
// wrapper's SdkError into an instance of the class of its kind.

#include <Python.h>

#include <span>

#include "sdk-wrapper/src/error.h"
#include "src/frame/classes.h"
#include "src/frame/ref.h"

namespace qor_sdk::error {

// ParameterOutOfRangeError through UnknownError, in registration order.
std::span<call_frame::LazyClass* const> exception_classes();

// A new exception instance for `error`, made by calling its class with the kind's arguments
// (so `args` holds them). Raises PythonError if the arguments cannot be made.
call_frame::Ref make_exception(const qor_sdk_wrapper::SdkError& error);

}  // namespace qor_sdk::error
