#pragma once
// The process-wide identifier of the host binding that calls the core (0..9). The first
// identifier accepted is kept for the life of the process; until then the value is 0.
//
// Each identifier has a fixed display name that telemetry sessions report in their
// `sdk.version` attribute: ids 0 to 5 name the language or runtime of the binding, 6 and 7
// two outside voice-agent frameworks, 8 and 9 a plug-in package for each of those.

#include <cstdint>
#include <string_view>

namespace qor_sdk_telemetry {

enum class SdkKind : uint8_t {
  C = 0,
  Cpp = 1,
  Wrapper = 2,
  Python = 3,
  JavaScript = 4,
  Java = 5,
  AgentFrameworkA = 6,
  AgentFrameworkB = 7,
  AgentPluginA = 8,
  AgentPluginB = 9,
};

// Offers `id`; ids above 9 are ignored, and once an id is stored later offers change nothing.
// Lock-free; safe to race from any number of threads (exactly one accepted id wins).
void offer_sdk_kind(uint32_t id) noexcept;

// The stored identifier, or 0 while none has been stored.
uint32_t current_sdk_kind() noexcept;

// Whether an identifier has been stored.
bool sdk_kind_is_set() noexcept;

// The stored identifier as a kind (C while none has been stored).
SdkKind current_sdk_kind_value() noexcept;

// The fixed display name of `kind`.
std::string_view sdk_kind_name(SdkKind kind) noexcept;

}  // namespace qor_sdk_telemetry
