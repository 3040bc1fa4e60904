/*
 * Supplies the downloader's settings, its clock and its user agent. An ordinary build hands out
 * default-built settings and the wall clock. In a test build both getters first look into one
 * process-wide override, guarded by its mutex, and fall back to the ordinary answer where nothing
 * was set.
 */
#include "model-downloader/src/settings.h"

#include "core/qor-threads/src/jobs.h"

#include <mutex>
#include <optional>

namespace qor_model_downloader {

const char kUserAgent[] = "qor-sdk/" QOR_SDK_VERSION " (" QOR_TARGET_OS "; " QOR_TARGET_ARCH ")";

namespace {

uint64_t wall_clock_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock before 1970 counts negative seconds; cast directly, -1 would become
  // 18446744073709551615.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

#ifdef QOR_DOWNLOADER_TEST_OVERRIDE
// Leaked: downloads on other threads may still read it while the process exits.
struct Override {
  std::optional<Settings> settings;
  std::optional<uint64_t> clock;
};
using SharedOverride = qor_threads::ForkSafe<Override>;

// The function's static is built on first use, once even when threads race, and is not destroyed
// at exit.
SharedOverride& override_state() {
  static auto* state = new SharedOverride;
  return *state;
}
#endif

}  // namespace

Settings current_settings() {
#ifdef QOR_DOWNLOADER_TEST_OVERRIDE
  SharedOverride& shared = override_state();
  std::lock_guard lock(shared.mutex());
  Override& o = shared.value();
  // The copy is made while the lock is held, so a concurrent set_settings cannot change it
  // halfway.
  if (o.settings) return *o.settings;
#endif
  return Settings{};
}

uint64_t clock_seconds() {
#ifdef QOR_DOWNLOADER_TEST_OVERRIDE
  {
    SharedOverride& shared = override_state();
    std::lock_guard lock(shared.mutex());
    Override& o = shared.value();
    if (o.clock) return *o.clock;
  }
#endif
  return wall_clock_seconds();
}

#ifdef QOR_DOWNLOADER_TEST_OVERRIDE
namespace testing {
void set_settings(Settings settings) {
  SharedOverride& shared = override_state();
  std::lock_guard lock(shared.mutex());
  Override& o = shared.value();
  o.settings = std::move(settings);
}
void reset() {
  SharedOverride& shared = override_state();
  std::lock_guard lock(shared.mutex());
  Override& o = shared.value();
  o.settings.reset();
  o.clock.reset();
}
void set_clock(uint64_t seconds) {
  SharedOverride& shared = override_state();
  std::lock_guard lock(shared.mutex());
  Override& o = shared.value();
  o.clock = seconds;
}
}  // namespace testing
#endif

}  // namespace qor_model_downloader
