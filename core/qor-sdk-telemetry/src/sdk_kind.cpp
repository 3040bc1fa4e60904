#include "core/qor-sdk-telemetry/src/sdk_kind.h"

#include <atomic>

namespace qor_sdk_telemetry {

namespace {
constexpr uint8_t kUnset = 0xFF;
constexpr uint32_t kLargestId = 9;
std::atomic<uint8_t> g_sdk_kind{kUnset};
}  // namespace

void offer_sdk_kind(uint32_t id) noexcept {
  if (id > kLargestId) return;
  uint8_t expected = kUnset;
  g_sdk_kind.compare_exchange_strong(expected, static_cast<uint8_t>(id),
                                     std::memory_order_acq_rel, std::memory_order_acquire);
}

uint32_t current_sdk_kind() noexcept {
  uint8_t value = g_sdk_kind.load(std::memory_order_acquire);
  return value == kUnset ? 0 : value;
}

bool sdk_kind_is_set() noexcept { return g_sdk_kind.load(std::memory_order_acquire) != kUnset; }

}  // namespace qor_sdk_telemetry
