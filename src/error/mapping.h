#pragma once
// The boundary conversion of a wrapper error into the current Python exception.

#include "sdk-wrapper/src/error.h"

namespace qor_sdk {

// Sets the exception of `error`'s class with its fixed message. Takes the interpreter lock if
// the calling thread does not hold it. A failure to build the exception (memory exhausted) is
// reported as unraisable and then becomes the internal-fault exception.
void set_sdk_error(const qor_sdk_wrapper::SdkError& error);

}  // namespace qor_sdk
