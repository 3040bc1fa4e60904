/*
 * Checks how environment variables and caller-supplied configuration records turn into telemetry
 * settings, from the text parsers up to the finished struct. Tables of inputs drive the float
 * parser and the lossy UTF-8 decoder, and the decibel conversion is compared with a
 * double-precision reference. Cases that change the environment run in a child process, which
 * builds the settings, writes mismatches to standard error and gives its verdict as the exit
 * status. The parent judges by that status alone, so the variables of one case cannot reach
 * another.
 */
#include "core/qor-sdk-telemetry/src/otel_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "zirvo/src/base/utf8.h"

namespace {

namespace s = qor_sdk_telemetry::settings;

constexpr float kInf = std::numeric_limits<float>::infinity();
// A macro rather than a constant, because the tables rely on adjacent string literals being
// joined: "a" REPL "b" becomes one literal.
#define REPL "\xEF\xBF\xBD"  // U+FFFD in UTF-8

// Reference for the dB conversion: the exponent db / 20 is a float quotient by definition;
// the power and the square are taken in double precision.
double reference_threshold(float db) {
  // The division stays in float and is widened afterwards, so the reference starts from the same
  // rounded exponent. For -20 dB the exponent is -1, the amplitude 0.1 and the returned power
  // ratio 0.01.
  const double amplitude = std::pow(10.0, static_cast<double>(db / 20.0f));
  return amplitude * amplitude;
}

// Equal within single-precision rounding of the two powf steps (or both infinite / zero /
// NaN alike).
::testing::AssertionResult threshold_matches(float actual, double expected) {
  // NaN is tested first because it compares unequal to everything. Infinity needs the exact
  // comparison, since infinity minus infinity is NaN and would fail the tolerance test. Otherwise
  // the tolerance is relative: an expected 0.01 allows a difference of 5e-9.
  if (std::isnan(expected) ? std::isnan(actual)
      : (std::isinf(expected) || expected == 0.0)
          ? static_cast<double>(actual) == expected
          : std::fabs(actual - expected) <= 5e-7 * std::fabs(expected)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "threshold " << actual << ", expected " << expected;
}

// ---- parsing ------------------------------------------------------------------------------

struct ParseCase {
  std::string name;
  std::string text;
  std::optional<float> expected;  // nullopt: refused
};

class ParseF32 : public testing::TestWithParam<ParseCase> {};

// Checks acceptance first and the value second, so a refused text and a text that parses to an
// unusual value such as NaN or infinity stay distinct outcomes.
TEST_P(ParseF32, Table) {
  const ParseCase& c = GetParam();
  const std::optional<float> got = s::parse_f32(c.text);
  // Has to be an ASSERT: the lines below dereference both optionals, which is only valid once they
  // are known to agree.
  ASSERT_EQ(got.has_value(), c.expected.has_value()) << "text '" << c.text << "'";
  if (!got) return;
  // NaN is not equal to itself, so it is checked by class instead of by value.
  if (std::isnan(*c.expected)) {
    EXPECT_TRUE(std::isnan(*got));
  } else {
    EXPECT_EQ(*got, *c.expected) << "text '" << c.text << "'";
    // Equality treats 0.0 and -0.0 as the same number. The sign bit tells them apart, which the
    // negative_underflow row needs, as it must give -0.0f.
    EXPECT_EQ(std::signbit(*got), std::signbit(*c.expected));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseF32,
    testing::Values(
        ParseCase{"integer", "-20", -20.0f}, ParseCase{"plus_sign", "+6", 6.0f},
        ParseCase{"fraction", "-40.0", -40.0f}, ParseCase{"leading_dot", ".5", 0.5f},
        ParseCase{"trailing_dot", "5.", 5.0f}, ParseCase{"exponent", "-2e1", -20.0f},
        ParseCase{"exponent_signed", "25E-1", 2.5f}, ParseCase{"neg_inf", "-inf", -kInf},
        ParseCase{"infinity_mixed_case", "InFiNiTy", kInf},
        ParseCase{"nan", "NaN", std::numeric_limits<float>::quiet_NaN()},
        ParseCase{"overflow_is_inf", "1e50", kInf},
        ParseCase{"negative_overflow", "-123456789e40", -kInf},
        ParseCase{"huge_exponent", "1e99999999999999999999", kInf},
        ParseCase{"underflow_is_zero", "1e-60", 0.0f},
        ParseCase{"negative_underflow", "-0.0000001e-50", -0.0f},
        ParseCase{"empty", "", std::nullopt}, ParseCase{"sign_only", "-", std::nullopt},
        ParseCase{"dot_only", ".", std::nullopt}, ParseCase{"word", "abc", std::nullopt},
        ParseCase{"leading_blank", " -20", std::nullopt},
        ParseCase{"trailing_blank", "-20 ", std::nullopt},
        ParseCase{"trailing_newline", "-20\n", std::nullopt},
        ParseCase{"two_signs", "+-5", std::nullopt}, ParseCase{"double_minus", "--5", std::nullopt},
        ParseCase{"hex", "0x10", std::nullopt}, ParseCase{"bare_exponent", "1e", std::nullopt},
        ParseCase{"exponent_without_mantissa", "e5", std::nullopt},
        ParseCase{"nan_payload", "nan(1)", std::nullopt},
        ParseCase{"unit_suffix", "-20dB", std::nullopt},
        ParseCase{"comma_decimal", "-2,5", std::nullopt}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

// ---- lossy UTF-8 ----------------------------------------------------------------------------

struct Utf8Case {
  std::string name;
  // Raw input bytes. A literal in the table is split after a hex escape when the next character is
  // itself a hex digit, because "\x80b" would be read as one longer escape.
  std::string bytes;
  std::string expected;
};

class Utf8Lossy : public testing::TestWithParam<Utf8Case> {};

// The number of replacements depends on how far a sequence was well formed. E2 82 is a valid start
// of a three-byte character, so the pair gives one replacement. ED A0 80 gives three, because A0
// may not follow ED and each byte then fails by itself.
TEST_P(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(s::utf8_lossy(c.bytes), c.expected);
  // Cross-checks the validator against the decoder. Valid input must come back unchanged, and
  // invalid input cannot, because the output has replacements where the bad bytes were.
  EXPECT_EQ(zirvo::utf8::is_valid(c.bytes), c.bytes == c.expected);
}

// Expected values as Python's bytes.decode("utf-8", "replace") gives them.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Lossy,
    testing::Values(Utf8Case{"empty", "", ""}, Utf8Case{"ascii", "plain-id", "plain-id"},
                    Utf8Case{"multibyte", "h\xC3\xA9llo \xF0\x9F\x98\x80",
                             "h\xC3\xA9llo \xF0\x9F\x98\x80"},
                    Utf8Case{"lone_ff", "\xFF", REPL},
                    Utf8Case{"stray_continuation",
                             "a\x80"
                             "b",
                             "a" REPL "b"},
                    Utf8Case{"truncated_three_byte", "\xE2\x82", REPL},
                    Utf8Case{"truncated_then_ascii",
                             "\xE2\x82"
                             "A",
                             REPL "A"},
                    Utf8Case{"overlong_four_byte", "\xF0\x80\x80", REPL REPL REPL},
                    Utf8Case{"surrogate", "\xED\xA0\x80", REPL REPL REPL},
                    Utf8Case{"overlong_two_byte", "\xC0\xAF", REPL REPL},
                    Utf8Case{"above_max_code_point", "\xF4\x90\x80\x80", REPL REPL REPL REPL},
                    Utf8Case{"truncated_four_byte", "\xF0\x9F\x98", REPL},
                    Utf8Case{"extra_continuation", "\xF0\x9F\x98\x80\x80", "\xF0\x9F\x98\x80" REPL},
                    Utf8Case{"lone_lead_at_end", "\xC3", REPL},
                    Utf8Case{"fe_fd",
                             "ab\xFE\xFD"
                             "cd",
                             "ab" REPL REPL "cd"}),
    [](const testing::TestParamInfo<Utf8Case>& info) { return info.param.name; });

// ---- threshold conversion -------------------------------------------------------------------

TEST(SnrThreshold, ConversionFromDecibels) {
  // At -300 dB the amplitude is 1e-15 and the ratio 1e-30, which a float still holds at full
  // precision, so the relative tolerance applies to every value in this list.
  for (float db : {-40.0f, -20.0f, -6.0f, -0.5f, 0.0f, 3.0f, 6.0f, 20.0f, -100.0f, -300.0f}) {
    EXPECT_TRUE(threshold_matches(s::snr_threshold_from_db(db), reference_threshold(db)))
        << db << " dB";
  }
  // Exact equality is intended for 0 dB: ten to the power of zero is one, and so is its square.
  EXPECT_EQ(s::snr_threshold_from_db(0.0f), 1.0f);
  // A fraction of a decibel must count: 0.5 dB is a ratio of about 1.122, whereas dropping the
  // fraction would give exactly 1.
  EXPECT_GT(s::snr_threshold_from_db(0.5f), 1.0f);
  EXPECT_EQ(s::snr_threshold_from_db(-kInf), 0.0f);
  EXPECT_EQ(s::snr_threshold_from_db(kInf), kInf);
}

// ---- settings from the environment and from configuration records --------------------------

// An environment variable value: unset, or these bytes.
using EnvValue = std::optional<std::string>;

// Owning counterpart of QorOtelConfig. The session id is kept as a string, so the table can hold
// it by value and the child can take a pointer from it when it builds the real record.
struct ConfigRecord {
  // Any non-zero byte enables, as the config_enable_byte_two row expects for the value 2.
  uint8_t enable;
  std::optional<std::string> session_id;  // nullopt: NULL pointer
  // Zero means that the record gives no interval, and the 60-second default stays in place.
  uint32_t export_interval_ms;
};

// One row: the two variables and the optional record going in, then the four settings expected to
// come out.
struct SettingsCase {
  std::string name;
  EnvValue enable_env;
  EnvValue threshold_env;
  std::optional<ConfigRecord> config;  // nullopt: no record (NULL pointer)
  bool enable;
  std::optional<std::string> session_id;
  s::Duration interval;
  double threshold;  // expected power ratio
};

// Unset and set-to-empty are different inputs, so nullopt removes the variable instead of storing
// "". The overwrite flag of 1 replaces a value inherited from the parent process.
void set_env(const char* name, const EnvValue& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Describes every mismatch; empty when the settings are as expected.
std::string mismatches(const s::OtelSettings& got, const SettingsCase& c) {
  std::ostringstream out;
  if (got.enable != c.enable) out << "enable " << got.enable << "; ";
  // Comparing the optionals keeps an absent id distinct from an empty one, and the "<absent>" text
  // keeps them distinct in the report too.
  if (got.session_id != c.session_id)
    out << "session_id " << got.session_id.value_or("<absent>") << "; ";
  if (!(got.export_interval == c.interval)) {
    out << "interval " << got.export_interval.seconds << "s " << got.export_interval.nanoseconds
        << "ns; ";
  }
  if (!threshold_matches(got.snr_speech_threshold, c.threshold)) {
    out << "threshold " << got.snr_speech_threshold << "; ";
  }
  return out.str();
}

// Runs in a child process: sets the case's environment, builds the settings and reports
// every mismatch on standard error. Returns the exit status (0 when all is as expected).
int check_case_in_child(const SettingsCase& c) {
  // Both variables are written or removed before anything is built, so a row that leaves one unset
  // is not affected by the shell that started the tests.
  set_env(s::kEnableVariable, c.enable_env);
  set_env(s::kSnrThresholdVariable, c.threshold_env);
  s::OtelSettings got;
  if (c.config) {
    // The record borrows the session id's characters from the case, which outlives every use of
    // the record in this function.
    const QorOtelConfig record{c.config->enable,
                               c.config->session_id ? c.config->session_id->c_str() : nullptr,
                               c.config->export_interval_ms};
    got = s::otel_settings_for(&record);
  } else {
    got = s::otel_settings_for(nullptr);
    // Without a record the settings are exactly the environment's defaults.
    if (!(got == s::otel_defaults_from_env())) {
      std::fputs("differs from otel_defaults_from_env\n", stderr);
      return 1;
    }
  }
  const std::string diff = mismatches(got, c);
  std::fputs(diff.c_str(), stderr);
  return diff.empty() ? 0 : 1;
}

class OtelSettingsFromEnvironment : public testing::TestWithParam<SettingsCase> {};

// The environment is process-wide, so every case runs in its own child process.
TEST_P(OtelSettingsFromEnvironment, Table) {
  // _Exit ends the child without running static destructors or exit handlers copied from the
  // parent. The empty pattern matches any error output, so only the status decides, and the
  // printed mismatches serve to explain a failure.
  EXPECT_EXIT(std::_Exit(check_case_in_child(GetParam())), testing::ExitedWithCode(0), "");
}

constexpr s::Duration k60s{60, 0};
// The ratio for -40 dB: 10^(-40/20) is 0.01, and its square is 1e-4. Rows with an unset or refused
// threshold variable expect this value.
constexpr double kMinus40 = 1e-4;
const EnvValue kUnset = std::nullopt;

// Intervals are split into whole seconds and a nanosecond rest: 1500 ms is 1 s and 500,000,000 ns,
// and the largest 32-bit value is 4294967 s and 295,000,000 ns. The invalid session id yields
// three replacements: one for C3, whose continuation is missing, one for FF, and one for the
// truncated pair E2 82. The "(" between them survives.
INSTANTIATE_TEST_SUITE_P(
    Table, OtelSettingsFromEnvironment,
    testing::Values(
        // QOR_SDK_OTEL_ENABLE: exactly "1" enables, nothing else does.
        SettingsCase{"enable_one", "1", kUnset, std::nullopt, true, std::nullopt, k60s, kMinus40},
        SettingsCase{"enable_unset", kUnset, kUnset, std::nullopt, false, std::nullopt, k60s,
                     kMinus40},
        SettingsCase{"enable_one_newline", "1\n", kUnset, std::nullopt, false, std::nullopt, k60s,
                     kMinus40},
        SettingsCase{"enable_one_blank", "1 ", kUnset, std::nullopt, false, std::nullopt, k60s,
                     kMinus40},
        SettingsCase{"enable_yes", "yes", kUnset, std::nullopt, false, std::nullopt, k60s,
                     kMinus40},
        SettingsCase{"enable_true", "true", kUnset, std::nullopt, false, std::nullopt, k60s,
                     kMinus40},
        SettingsCase{"enable_zero_one", "01", kUnset, std::nullopt, false, std::nullopt, k60s,
                     kMinus40},
        SettingsCase{"enable_empty", "", kUnset, std::nullopt, false, std::nullopt, k60s, kMinus40},
        SettingsCase{"enable_zero", "0", kUnset, std::nullopt, false, std::nullopt, k60s, kMinus40},
        SettingsCase{"enable_not_utf8", "\xFF", kUnset, std::nullopt, false, std::nullopt, k60s,
                     kMinus40},
        // QOR_SDK_OTEL_SNR_SPEECH_THRESHOLD in dB.
        SettingsCase{"threshold_minus_20", kUnset, "-20", std::nullopt, false, std::nullopt, k60s,
                     0.01},
        SettingsCase{"threshold_zero", kUnset, "0", std::nullopt, false, std::nullopt, k60s, 1.0},
        SettingsCase{"threshold_positive", kUnset, "+6.5", std::nullopt, false, std::nullopt, k60s,
                     reference_threshold(6.5f)},
        SettingsCase{"threshold_minus_inf", kUnset, "-inf", std::nullopt, false, std::nullopt, k60s,
                     0.0},
        SettingsCase{"threshold_word", kUnset, "loud", std::nullopt, false, std::nullopt, k60s,
                     kMinus40},
        SettingsCase{"threshold_empty", kUnset, "", std::nullopt, false, std::nullopt, k60s,
                     kMinus40},
        SettingsCase{"threshold_blank", kUnset, " -20", std::nullopt, false, std::nullopt, k60s,
                     kMinus40},
        SettingsCase{"threshold_not_utf8", kUnset, "-20\xFF", std::nullopt, false, std::nullopt,
                     k60s, kMinus40},
        // A configuration record replaces enable, session id and a non-zero interval...
        SettingsCase{"config_disables_despite_env", "1", kUnset, ConfigRecord{0, std::nullopt, 0},
                     false, std::nullopt, k60s, kMinus40},
        SettingsCase{"config_enables_without_env", kUnset, kUnset, ConfigRecord{1, std::nullopt, 0},
                     true, std::nullopt, k60s, kMinus40},
        SettingsCase{"config_enable_byte_two", kUnset, kUnset, ConfigRecord{2, std::nullopt, 0},
                     true, std::nullopt, k60s, kMinus40},
        SettingsCase{"config_session_id", kUnset, kUnset, ConfigRecord{1, "call-42", 0}, true,
                     "call-42", k60s, kMinus40},
        SettingsCase{"config_empty_session_id", kUnset, kUnset, ConfigRecord{1, "", 0}, true, "",
                     k60s, kMinus40},
        SettingsCase{"config_session_id_invalid_utf8", kUnset, kUnset,
                     ConfigRecord{1, "id\xC3(\xFF\xE2\x82", 0}, true, "id" REPL "(" REPL REPL, k60s,
                     kMinus40},
        SettingsCase{"config_interval_1500", kUnset, kUnset, ConfigRecord{1, std::nullopt, 1500},
                     true, std::nullopt, s::Duration{1, 500'000'000}, kMinus40},
        SettingsCase{"config_interval_max", kUnset, kUnset,
                     ConfigRecord{1, std::nullopt, 4294967295u}, true, std::nullopt,
                     s::Duration{4294967, 295'000'000}, kMinus40},
        SettingsCase{"config_interval_one_ms", kUnset, kUnset, ConfigRecord{0, std::nullopt, 1},
                     false, std::nullopt, s::Duration{0, 1'000'000}, kMinus40},
        // ...and the threshold still comes from the environment.
        SettingsCase{"config_threshold_from_env", "1", "-20", ConfigRecord{0, "x", 250}, false, "x",
                     s::Duration{0, 250'000'000}, 0.01},
        SettingsCase{"config_threshold_invalid_env", kUnset, "x", ConfigRecord{1, std::nullopt, 0},
                     true, std::nullopt, k60s, kMinus40}),
    [](const testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

TEST(OtelSettingsTest, AnalyzerPairIgnoresTheEnvironment) {
  // The two variables would enable export and give a ratio of 0.01 if they were read. The expected
  // result is disabled, with no session id, a zero interval and a ratio of 1.
  EXPECT_EXIT(
      {
        setenv(s::kEnableVariable, "1", 1);
        setenv(s::kSnrThresholdVariable, "-20", 1);
        const s::OtelSettings got = s::analyzer_pair_otel_settings();
        const bool ok = !got.enable && !got.session_id && got.export_interval.is_zero() &&
                        got.snr_speech_threshold == 1.0f;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(OtelSettingsTest, ZeroExportIntervalMeansSixtySeconds) {
  // The analyzer pair's stored interval is zero, so this goes through the substitution. The second
  // check shows that a non-zero interval passes through unchanged.
  EXPECT_EQ(s::effective_export_interval(s::analyzer_pair_otel_settings()), (s::Duration{60, 0}));
  s::OtelSettings settings;
  settings.export_interval = s::Duration{1, 500'000'000};
  EXPECT_EQ(s::effective_export_interval(settings), (s::Duration{1, 500'000'000}));
}

}  // namespace
