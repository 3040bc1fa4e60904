#pragma once
// Wrapper over the global C entries.

#include <cstdint>
#include <string_view>

namespace qor_sdk_wrapper {

// The core's version text as it comes from the C entry (not yet checked for UTF-8).
std::string_view sdk_version() noexcept;

uint32_t compatible_model_version() noexcept;

// Declares the host binding; the core keeps the first id it accepts.
void set_sdk_id(uint32_t id) noexcept;

}  // namespace qor_sdk_wrapper
