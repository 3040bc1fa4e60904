/*
 * Builds the settings record of a telemetry session and converts the raw text it may come from.
 * Settings for a caller's config start as the environment's defaults and are then overwritten
 * field by field, so the threshold from the environment survives. The threshold text passes a
 * UTF-8 check, a strict decimal parser and a dB conversion; a failure in either of the first two
 * leaves the default dB value in place. The functions share no mutable state.
 */
#include "core/qor-sdk-telemetry/src/otel_settings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "zirvo/src/base/utf8.h"

namespace qor_sdk_telemetry::settings {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `lower` must already be in lower case: only `text` is folded, and only its ASCII letters, so the
// result does not depend on the locale.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Checks the unsigned decimal syntax digits [. digits] [(e|E) [sign] digits], with at least
// one mantissa digit, and returns the decimal exponent of the leading non-zero digit
// (saturated to a wide range; only its sign matters to the caller). Zero mantissas report 0.
std::optional<int64_t> check_decimal(std::string_view s) {
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  int64_t leading = 0;
  bool found = false;
  while (i < s.size() && is_digit(s[i])) {
    if (!found && s[i] != '0') {
      found = true;
      leading = -1;  // fixed up below once the integer part's length is known
    }
    // The first non-zero digit lifts -1 to 0 and each later integer digit adds one: "0123" ends at
    // 2, the exponent of 1.23e2.
    if (found) ++leading;
    ++int_digits;
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      if (!found && s[i] != '0') {
        found = true;
        // In "0.004" two fraction digits are counted when the 4 is met, which gives -2 - 1 = -3.
        leading = -static_cast<int64_t>(frac_digits) - 1;
      }
      ++frac_digits;
      ++i;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    constexpr int64_t kCap = int64_t{1} << 40;
    while (i < s.size() && is_digit(s[i])) {
      // Once the cap is reached, further digits are consumed but not added, so a very long
      // exponent cannot overflow and keeps its sign.
      if (exponent < kCap) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  return found ? leading + exponent : 0;
}

}  // namespace

std::optional<float> parse_f32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const float sign = negative ? -1.0f : 1.0f;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    return sign * std::numeric_limits<float>::infinity();
  }
  if (equals_ignoring_case(text, "nan")) return std::numeric_limits<float>::quiet_NaN();
  // from_chars also accepts forms such as "nan(...)" and a leading minus, so the syntax is settled
  // here first. A second sign, as in "+-5", is refused because only one was removed.
  const std::optional<int64_t> leading_exponent = check_decimal(text);
  if (!leading_exponent) return std::nullopt;
  float value = 0.0f;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
  if (end != text.data() + text.size()) return std::nullopt;
  // from_chars reports overflow and underflow alike and leaves `value` unchanged. "0.001e50" has
  // the leading exponent -3 + 50 = 47 and becomes infinity; "1e-60" has -60 and becomes zero.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the float range in one direction or the other: the leading digit's decimal
    // exponent tells which.
    value = *leading_exponent > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // Multiplying keeps the sign of a zero as well, so "-0" gives -0.0.
  return sign * value;
}

float snr_threshold_from_db(float db) {
  const float amplitude = powf(10.0f, db / 20.0f);
  return amplitude * amplitude;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const zirvo::utf8::Sequence seq = zirvo::utf8::next_sequence(data + i, bytes.size() - i);
    if (seq.valid) {
      out.append(bytes.substr(i, seq.length));
    } else {
      out.append(kReplacement);  // one replacement per maximal ill-formed subpart
    }
    i += seq.length;
  }
  return out;
}

OtelSettings otel_defaults_from_env() {
  OtelSettings settings;
  const char* enable = std::getenv(kEnableVariable);
  settings.enable = enable != nullptr && std::string_view(enable) == "1";
  float db = kDefaultSnrSpeechThresholdDb;
  if (const char* text = std::getenv(kSnrThresholdVariable)) {
    // Text that is not valid UTF-8 counts as unparsable, and the default stays.
    if (zirvo::utf8::is_valid(text)) {
      if (std::optional<float> parsed = parse_f32(text)) db = *parsed;
    }
  }
  settings.snr_speech_threshold = snr_threshold_from_db(db);
  return settings;
}

OtelSettings otel_settings_for(const QorOtelConfig* config) {
  OtelSettings settings = otel_defaults_from_env();
  if (config == nullptr) return settings;
  // The record wins in both directions: 0 turns export off even when the environment enabled it.
  settings.enable = config->enable != 0;
  if (config->session_id != nullptr) {
    settings.session_id = utf8_lossy(config->session_id);
  } else {
    settings.session_id.reset();
  }
  if (config->export_interval_ms != 0) {
    // 1500 ms is split into 1 s and 500 x 1,000,000 = 500,000,000 ns, which keeps the nanoseconds
    // below one second.
    settings.export_interval = Duration{config->export_interval_ms / 1000u,
                                        (config->export_interval_ms % 1000u) * 1'000'000u};
  }
  return settings;
}

OtelSettings analyzer_pair_otel_settings() {
  OtelSettings settings;
  // Every field is assigned, so a change to the struct's default values does not alter this
  // record.
  settings.session_id.reset();
  settings.export_interval = Duration{0, 0};
  settings.snr_speech_threshold = 1.0f;
  settings.enable = false;
  return settings;
}

Duration effective_export_interval(const OtelSettings& settings) {
  return settings.export_interval.is_zero() ? kDefaultExportInterval : settings.export_interval;
}

}  // namespace qor_sdk_telemetry::settings
