#pragma once
// Reading the process environment the way the pipeline's tuning variables are read: a variable
// counts only when its value is valid UTF-8, and numbers are parsed without regard to the
// locale. Nothing here can fail: a bad value is reported as absent.

#include <optional>
#include <string>
#include <string_view>

namespace qor_processor::env {

// The value of `name` when it is set and valid UTF-8.
std::optional<std::string> read_text(const char* name);

// True when `name` is set with a valid UTF-8 value, the empty value included.
bool flag_set(const char* name);

// Parses the whole text as a float decimal number: optional sign, digits with an optional
// fraction and exponent, or "inf", "infinity", "nan" in any case. No surrounding spaces, no
// hexadecimal, independent of the locale.
std::optional<float> parse_f32(std::string_view text) noexcept;

}  // namespace qor_processor::env
