#pragma once
// Deprecation warnings through the interpreter's own warning machinery, so that the caller's
// warning filters apply (a filter may turn the warning into an exception).

namespace qor_sdk::frame {

// Calls warnings.warn(message, DeprecationWarning) with no stack level. Raises (PythonError)
// when the filters turn the warning into an exception or the call fails.
void warn_deprecated(const char* message);

}  // namespace qor_sdk::frame
