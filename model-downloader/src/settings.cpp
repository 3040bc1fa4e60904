#include "model-downloader/src/settings.h"

#include <mutex>
#include <optional>

namespace qor_model_downloader {

const char kUserAgent[] = "qor-sdk/" QOR_SDK_VERSION " (" QOR_TARGET_OS "; " QOR_TARGET_ARCH ")";

namespace {

uint64_t wall_clock_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

#ifdef QOR_DOWNLOADER_TEST_OVERRIDE
std::mutex& override_mutex() {
  static std::mutex* mutex = new std::mutex;  // leaked: may be used by threads at exit
  return *mutex;
}
std::optional<Settings> settings_override;
std::optional<uint64_t> clock_override;
#endif

}  // namespace

Settings current_settings() {
#ifdef QOR_DOWNLOADER_TEST_OVERRIDE
  std::lock_guard lock(override_mutex());
  if (settings_override) return *settings_override;
#endif
  return Settings{};
}

uint64_t clock_seconds() {
#ifdef QOR_DOWNLOADER_TEST_OVERRIDE
  {
    std::lock_guard lock(override_mutex());
    if (clock_override) return *clock_override;
  }
#endif
  return wall_clock_seconds();
}

#ifdef QOR_DOWNLOADER_TEST_OVERRIDE
namespace testing {
void set_settings(Settings settings) {
  std::lock_guard lock(override_mutex());
  settings_override = std::move(settings);
}
void reset() {
  std::lock_guard lock(override_mutex());
  settings_override.reset();
  clock_override.reset();
}
void set_clock(uint64_t seconds) {
  std::lock_guard lock(override_mutex());
  clock_override = seconds;
}
}  // namespace testing
#endif

}  // namespace qor_model_downloader
