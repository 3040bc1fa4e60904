// Global entries: library version, readable model format version, host-binding identifier.

#include "core/entry/entry_api.h"
#include "core/qor-sdk-telemetry/src/sdk_kind.h"

namespace {
constexpr const char kSdkVersion[] = "0.25.1";
constexpr uint32_t kCompatibleModelVersion = 7;
}  // namespace

QOR_API const char* qor_get_sdk_version(void) noexcept { return kSdkVersion; }

QOR_API uint32_t qor_get_compatible_model_version(void) noexcept {
  return kCompatibleModelVersion;
}

QOR_API void qor_set_sdk_id(uint32_t id) noexcept { qor_sdk_telemetry::offer_sdk_kind(id); }
