#include "core/qor-processor/src/env_text.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "zirvo/src/base/utf8.h"

namespace qor_processor::env {

std::optional<std::string> read_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!zirvo::utf8::is_valid(text)) return std::nullopt;
  return text;
}

bool flag_set(const char* name) { return read_text(name).has_value(); }

std::optional<float> parse_f32(std::string_view text) noexcept {
  // from_chars takes a leading '-' but not '+'; allow one '+' that is not followed by a sign.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  float value = 0.0f;
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  // Out-of-range results are refused rather than taken as infinity or zero.
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

}  // namespace qor_processor::env
