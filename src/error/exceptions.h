#pragma once
// The module's exception classes, in registration order: one per kind of the wrapper's
// SdkError, and the asyncio bridge's class for a task that failed unexpectedly.

#include <Python.h>

#include <span>
#include <string_view>

#include "sdk-wrapper/src/error.h"
#include "src/frame/classes.h"
#include "src/frame/ref.h"

namespace qor_sdk::error {

// ParameterOutOfRangeError through UnknownError, then AsyncTaskError.
std::span<call_frame::LazyClass* const> exception_classes();

// A new exception instance for `error`, made by calling its class with the kind's arguments
// (so `args` holds them). Raises PythonError if the arguments cannot be made.
call_frame::Ref make_exception(const qor_sdk_wrapper::SdkError& error);

// The text every AsyncTaskError message begins with, naming what failed.
inline constexpr char kTaskErrorPrefix[] = "qor_sdk async task failed: ";

// A new AsyncTaskError for a fault of the task behind an awaitable: the prefix, then
// `fault_text` ("unknown error" when empty). Raises PythonError if it cannot be made.
call_frame::Ref make_task_error(std::string_view fault_text);

}  // namespace qor_sdk::error
