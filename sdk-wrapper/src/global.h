#pragma once
// Wrapper over the global C entries.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace qor_sdk_wrapper {

// The core's version text as it comes from the C entry (not yet checked for UTF-8).
std::string_view sdk_version() noexcept;

uint32_t compatible_model_version() noexcept;

// Declares the host binding; the core keeps the first id it accepts.
void set_sdk_id(uint32_t id) noexcept;

// The wait owed by a call that ended the last live telemetry session without waiting, for at
// most `slice`: true when it is over, false when the slice ran out first (call again to go on).
bool wait_final_exports(std::chrono::milliseconds slice) noexcept;

// The same wait to its end, where it cannot be cut into slices that answer signals (a thread
// that runs no handlers, or one that must keep the interpreter lock).
void wait_final_exports_to_end() noexcept;

}  // namespace qor_sdk_wrapper
