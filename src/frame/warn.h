#pragma once
// Deprecation warnings through the interpreter's warning machinery, so the caller's warning
// filters decide what happens (shown once, ignored, or raised as an exception).

namespace qor_sdk::call_frame {

// Calls warnings.warn(message, DeprecationWarning) without a stack level. Raises PythonError
// when the warning cannot be issued or the filters turn it into an exception.
void warn_deprecated(const char* message);

}  // namespace qor_sdk::call_frame
