/*
 * Forwards the stop to zirvo::fatal, keeping that header out of fault.h.
 */
#include "sdk-wrapper/src/fault.h"

#include "zirvo/src/base/fatal.h"

namespace qor_sdk_wrapper {

void stop(std::string_view message) noexcept { zirvo::fatal(message); }

}  // namespace qor_sdk_wrapper
