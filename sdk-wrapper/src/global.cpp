/*
 * Passes process-wide queries, the binding id and the telemetry wait on to the core's C entries.
 */
#include "sdk-wrapper/src/global.h"

#include <algorithm>
#include <cstdint>

#include "include/qor.h"

namespace qor_sdk_wrapper {

std::string_view sdk_version() noexcept { return std::string_view(qor_get_sdk_version()); }

uint32_t compatible_model_version() noexcept { return qor_get_compatible_model_version(); }

void set_sdk_id(uint32_t id) noexcept { qor_set_sdk_id(id); }

bool wait_final_exports(std::chrono::milliseconds slice) noexcept {
  // Keeps the cast from wrapping: a negative slice becomes 0, and one above UINT32_MAX is cut to
  // it.
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(slice.count(), 0, UINT32_MAX);
  return qor_telemetry_wait_final_exports(static_cast<uint32_t>(ms));
}

void wait_final_exports_to_end() noexcept {
  while (!wait_final_exports(std::chrono::hours(1))) {
  }
}

}  // namespace qor_sdk_wrapper
