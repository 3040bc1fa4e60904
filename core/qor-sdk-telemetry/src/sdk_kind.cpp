#include "core/qor-sdk-telemetry/src/sdk_kind.h"

#include <array>
#include <atomic>

namespace qor_sdk_telemetry {

namespace {
constexpr uint8_t kUnset = 0xFF;
constexpr uint32_t kLargestId = 9;
std::atomic<uint8_t> g_sdk_kind{kUnset};

// Indexed by identifier.
constexpr std::array<std::string_view, kLargestId + 1> kNames = {
    "c",                  // 0: the C entries called directly
    "cpp",                // 1
    "wrapper",            // 2: the wrapper layer under the Python module
    "python",             // 3: the Python module
    "javascript",         // 4
    "java",               // 5
    "agent-framework-a",  // 6
    "agent-framework-b",  // 7
    "agent-plugin-a",     // 8: plug-in package for framework a
    "agent-plugin-b",     // 9: plug-in package for framework b
};
}  // namespace

void offer_sdk_kind(uint32_t id) noexcept {
  if (id > kLargestId) return;
  uint8_t expected = kUnset;
  g_sdk_kind.compare_exchange_strong(expected, static_cast<uint8_t>(id), std::memory_order_acq_rel,
                                     std::memory_order_acquire);
}

uint32_t current_sdk_kind() noexcept {
  uint8_t value = g_sdk_kind.load(std::memory_order_acquire);
  return value == kUnset ? 0 : value;
}

bool sdk_kind_is_set() noexcept { return g_sdk_kind.load(std::memory_order_acquire) != kUnset; }

SdkKind current_sdk_kind_value() noexcept { return static_cast<SdkKind>(current_sdk_kind()); }

std::string_view sdk_kind_name(SdkKind kind) noexcept {
  const auto index = static_cast<uint32_t>(kind);
  return index <= kLargestId ? kNames[index] : std::string_view("c");
}

}  // namespace qor_sdk_telemetry
