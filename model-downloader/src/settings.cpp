#include "model-downloader/src/settings.h"

#include <pthread.h>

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
// Leaked: downloads on other threads may still read it while the process exits. The mutex is
// held across fork(), so that a child never inherits it taken by a thread it does not have.
struct Override {
  std::mutex mutex;
  std::optional<Settings> settings;
  std::optional<uint64_t> clock;
};
Override* g_override = nullptr;

void lock_for_fork() noexcept { g_override->mutex.lock(); }
void unlock_after_fork() noexcept { g_override->mutex.unlock(); }

Override& override_state() {
  static Override* state = [] {
    g_override = new Override;
    (void)pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork);
    return g_override;
  }();
  return *state;
}
#endif

}  // namespace

Settings current_settings() {
#ifdef QOR_DOWNLOADER_TEST_OVERRIDE
  Override& o = override_state();
  std::lock_guard lock(o.mutex);
  if (o.settings) return *o.settings;
#endif
  return Settings{};
}

uint64_t clock_seconds() {
#ifdef QOR_DOWNLOADER_TEST_OVERRIDE
  {
    Override& o = override_state();
    std::lock_guard lock(o.mutex);
    if (o.clock) return *o.clock;
  }
#endif
  return wall_clock_seconds();
}

#ifdef QOR_DOWNLOADER_TEST_OVERRIDE
namespace testing {
void set_settings(Settings settings) {
  Override& o = override_state();
  std::lock_guard lock(o.mutex);
  o.settings = std::move(settings);
}
void reset() {
  Override& o = override_state();
  std::lock_guard lock(o.mutex);
  o.settings.reset();
  o.clock.reset();
}
void set_clock(uint64_t seconds) {
  Override& o = override_state();
  std::lock_guard lock(o.mutex);
  o.clock = seconds;
}
}  // namespace testing
#endif

}  // namespace qor_model_downloader
