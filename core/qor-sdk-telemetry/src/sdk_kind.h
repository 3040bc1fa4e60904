#pragma once
// The process-wide identifier of the host binding that calls the core (0..9). The first
// identifier accepted is kept for the life of the process; until then the value is 0.

#include <cstdint>

namespace qor_sdk_telemetry {

// Offers `id`; ids above 9 are ignored, and once an id is stored later offers change nothing.
// Lock-free; safe to race from any number of threads (exactly one accepted id wins).
void offer_sdk_kind(uint32_t id) noexcept;

// The stored identifier, or 0 while none has been stored.
uint32_t current_sdk_kind() noexcept;

// Whether an identifier has been stored.
bool sdk_kind_is_set() noexcept;

}  // namespace qor_sdk_telemetry
