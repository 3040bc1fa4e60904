// Global entries: library version, readable model format version, host-binding identifier,
// and the wait for the final exports of ended telemetry sessions.

#include <chrono>

#include "core/entry/entry_api.h"
#include "core/qor-sdk-telemetry/src/sdk_kind.h"
#include "core/qor-sdk-telemetry/src/session.h"
#include "qormodel/src/container/deserialization.h"

namespace {
// The project version of the build (CMakeLists.txt), passed in by the build.
constexpr const char kSdkVersion[] = QOR_SDK_VERSION;
// The format the container reader accepts is by definition the one the core reports.
constexpr uint32_t kCompatibleModelVersion = qormodel::container::CONTAINER_FORMAT_VERSION;
}  // namespace

QOR_API const char* qor_get_sdk_version(void) noexcept { return kSdkVersion; }

QOR_API uint32_t qor_get_compatible_model_version(void) noexcept { return kCompatibleModelVersion; }

QOR_API void qor_set_sdk_id(uint32_t id) noexcept { qor_sdk_telemetry::offer_sdk_kind(id); }

QOR_API bool qor_telemetry_wait_final_exports(uint32_t timeout_ms) noexcept {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return qor_sdk_telemetry::thread::wait_for_final_exports(limit);
}
