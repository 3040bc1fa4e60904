#pragma once
// Where the downloader fetches from and how its requests are bounded.
//
// The artifact server's base address is built in; nothing changes it at run time. Test builds
// (QOR_DOWNLOADER_TEST_OVERRIDE, compiled only into the GoogleTest suites and the Python
// module's test build) may replace the settings to reach a local server that presents a
// certificate of a test authority: the module users install holds no such door.

#include <chrono>
#include <cstdint>
#include <string>

namespace qor_model_downloader {

// An https address ending in "/"; the manifest is the base followed by "manifest.json".
inline constexpr char kArtifactBaseAddress[] = "https://artifacts.kestrova.com/models/";

// "qor-sdk/{version} ({os}; {arch})": the project's version and the platform this build was
// made for, both given by the build.
extern const char kUserAgent[];

inline constexpr uint64_t kManifestBodyLimit = 10'485'760;
// The model file is held in memory between the response and the write; a larger answer is
// refused before any of it is written.
inline constexpr uint64_t kModelFileBodyLimit = uint64_t{4} << 30;

struct Settings {
  std::string base_address = kArtifactBaseAddress;
  // A PEM file of root certificates that replaces the built-in roots; empty for the built-in
  // ones. Only a test build can set it.
  std::string ca_file;
  // Every request gives up when connecting takes longer, or when fewer than
  // `low_speed_bytes` arrive per second during `low_speed_window`: a stalled server cannot
  // hold a call forever, while a slow but moving model file transfer may take its time.
  std::chrono::seconds connect_timeout{30};
  std::chrono::seconds low_speed_window{60};
  long low_speed_bytes = 1;
  // Overall time-out of the manifest request.
  std::chrono::seconds manifest_timeout{30};
  // The proxy of every request of one download (empty: none), read from the environment by
  // the caller of `download` on its own thread: the download itself may run on a background
  // thread, which must not read the environment while another thread may change it.
  std::string proxy;
};

// The settings in force: the built-in ones, or a test build's replacement.
Settings current_settings();

// Whole seconds since the Unix epoch of the wall clock (0 before the epoch), or a test
// build's fixed time.
uint64_t clock_seconds();

#ifdef QOR_DOWNLOADER_TEST_OVERRIDE
namespace testing {
// Replaces the settings for every later request of the process.
void set_settings(Settings settings);
// Restores the built-in settings and the real clock.
void reset();
// Fixes the clock at `seconds`.
void set_clock(uint64_t seconds);
// Empties the process-wide manifest slot.
void clear_manifest_slot();
}  // namespace testing
#endif

}  // namespace qor_model_downloader
