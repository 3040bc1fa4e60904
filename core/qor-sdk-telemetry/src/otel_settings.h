#pragma once
// The settings one telemetry session runs with: whether usage metrics are exported, under
// which session id, how often, and the speech threshold of the signal-to-noise measure.
//
// Processors and detectors take them from the environment or from a caller's QorOtelConfig;
// the collector/analyzer pair uses a fixed record that never exports. The environment is read
// afresh on every call here; nothing is cached.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "include/qor.h"

namespace qor_sdk_telemetry::settings {

// A duration as whole seconds plus nanoseconds (0..999,999,999).
struct Duration {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;

  bool is_zero() const noexcept { return seconds == 0 && nanoseconds == 0; }
  friend bool operator==(const Duration&, const Duration&) = default;
};

inline constexpr Duration kDefaultExportInterval{60, 0};
// -40 dB as a power ratio: (10^(-40/20))^2.
inline constexpr float kDefaultSnrSpeechThresholdDb = -40.0f;

struct OtelSettings {
  // The session.id metric attribute; absent: the session generates one.
  std::optional<std::string> session_id;
  // Period of the export loop; a zero duration means the default of 60 seconds.
  Duration export_interval = kDefaultExportInterval;
  // Power ratio against full scale (not dB) that decides which hops enter the
  // signal-to-noise sums.
  float snr_speech_threshold = 0.0001f;
  // Whether the session exports usage metrics at all.
  bool enable = false;

  friend bool operator==(const OtelSettings&, const OtelSettings&) = default;
};

// Environment variables read by the functions below.
inline constexpr const char* kEnableVariable = "QOR_SDK_OTEL_ENABLE";
inline constexpr const char* kSnrThresholdVariable = "QOR_SDK_OTEL_SNR_SPEECH_THRESHOLD";

// `enable` and `snr_speech_threshold` from the environment, export interval 60 s, no session
// id. Export is enabled only when QOR_SDK_OTEL_ENABLE is exactly "1"; the threshold is
// QOR_SDK_OTEL_SNR_SPEECH_THRESHOLD in dB, -40 dB when unset or unparsable.
OtelSettings otel_defaults_from_env();

// The settings of a processor or detector. With a config: the environment's defaults with
// `enable`, `session_id` and (when non-zero) the export interval replaced from the record; the
// threshold always comes from the environment. A null config gives the environment's
// defaults unchanged.
OtelSettings otel_settings_for(const QorOtelConfig* config);

// The fixed settings of the collector/analyzer pair: no session id, zero export interval,
// threshold 1.0, export off. The environment plays no part.
OtelSettings analyzer_pair_otel_settings();

// The export period a session uses: the configured one, or 60 s when it is zero.
Duration effective_export_interval(const OtelSettings& settings);

// dB to power ratio in single precision: amplitude = powf(10, db / 20), threshold =
// amplitude * amplitude. -40 gives 0.0001, 0 gives 1, -inf gives 0.
float snr_threshold_from_db(float db);

// Parses a float in the standard decimal syntax: optional sign, digits with an optional
// fraction, an optional exponent; also "inf", "infinity" and "nan" in any letter case. No
// surrounding blanks, no hexadecimal form. Values beyond the float range give infinity,
// values below its smallest subnormal give zero (with the sign kept).
std::optional<float> parse_f32(std::string_view text);

// Copies `bytes` as UTF-8, replacing each maximal invalid subsequence by U+FFFD (the
// substitution practice the Unicode standard recommends).
std::string utf8_lossy(std::string_view bytes);

}  // namespace qor_sdk_telemetry::settings
