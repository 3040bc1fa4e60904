/*
 * Builds the exporter's settings from an environment lookup passed in as a function, so the same
 * logic serves the real process environment and any substitute. Every variable passes through one
 * filter that turns unusable values into absent ones, and the specific-then-general choice is made
 * on top of that filter. Compression and endpoint problems end the build with an error, checked in
 * that order, while a bad header pair is dropped and a bad timeout becomes the default. The proxy
 * choice comes after the endpoint check because it depends on the endpoint's scheme.
 */
#include "core/qor-sdk-telemetry/src/exporter_settings.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "zirvo/src/base/utf8.h"

namespace qor_sdk_telemetry::otlp {

namespace {

constexpr const char* kMetricsEndpoint = "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT";
constexpr const char* kEndpoint = "OTEL_EXPORTER_OTLP_ENDPOINT";
constexpr const char* kMetricsHeaders = "OTEL_EXPORTER_OTLP_METRICS_HEADERS";
constexpr const char* kHeaders = "OTEL_EXPORTER_OTLP_HEADERS";
constexpr const char* kMetricsTimeout = "OTEL_EXPORTER_OTLP_METRICS_TIMEOUT";
constexpr const char* kTimeout = "OTEL_EXPORTER_OTLP_TIMEOUT";
constexpr const char* kMetricsCompression = "OTEL_EXPORTER_OTLP_METRICS_COMPRESSION";
constexpr const char* kCompression = "OTEL_EXPORTER_OTLP_COMPRESSION";

// Empty and non-UTF-8 values count as unset.
std::optional<std::string> usable(const EnvLookup& env, const char* name) {
  std::optional<std::string> value = env(name);
  if (!value || value->empty() || !zirvo::utf8::is_valid(*value)) return std::nullopt;
  return value;
}

// The fallback acts on usable values, not on presence: a specific variable set to an empty string
// still lets the general one through. The two are never merged, so specific headers replace the
// general list entirely.
std::optional<std::string> first_usable(const EnvLookup& env, const char* specific,
                                        const char* general) {
  if (auto value = usable(env, specific)) return value;
  return usable(env, general);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 9110 token characters, the only ones a header name may hold.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// ASCII only and independent of the process locale, which is enough for schemes, header names and
// hex digits.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `a` is folded, so the second argument must already be lower case; an upper-case letter
// there could never match.
bool equals_ignoring_case(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower_b[i]) return false;
  }
  return true;
}

// Returns 0 to 15, or -1 for anything else, so callers test for >= 0 before using the result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// %XX sequences become their byte; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound `i + 2 < s.size()` keeps both digit reads inside the view. "a%2Cb" gives "a,b" (2
    // * 16 + 12 = 44), while "50%" and "%zz" pass through unchanged. Decoding is a single pass, so
    // "%252C" becomes "%2C" and not a comma.
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A field value may hold visible characters, spaces and tabs; control characters (CR and LF
// above all) would let a value start a header line of its own.
bool is_valid_field_value(std::string_view value) {
  // The bytes are read as unsigned so that those from 0x80 up, as in UTF-8 text, are not taken for
  // negative numbers and rejected as control characters.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Headers that frame the message: the client sets them from the body it sends.
bool is_framing_header(std::string_view name) {
  return equals_ignoring_case(name, "content-length") ||
         equals_ignoring_case(name, "transfer-encoding") || equals_ignoring_case(name, "host");
}

}  // namespace

std::string_view to_string(ExporterBuildError error) {
  switch (error) {
    case ExporterBuildError::UnsupportedCompression:
      return "the requested OTLP compression is not supported";
    case ExporterBuildError::InvalidEndpoint:
      return "the OTLP endpoint is not an http or https address";
    case ExporterBuildError::HttpClientUnavailable:
      return "the HTTP client of the OTLP exporter could not be set up";
  }
  return "unknown exporter build error";
}

std::vector<Header> parse_headers(std::string_view text) {
  std::vector<Header> headers;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // The rest is cut off before the item is examined, so every `continue` below still advances
    // and the loop ends. Splitting comes before decoding, which lets a value carry a comma as %2C.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = trim(item.substr(0, eq));
    // The name is compared as written, without percent-decoding; an encoded name is treated
    // literally, since '%' is itself a token character.
    if (name.empty() || is_framing_header(name)) continue;
    bool token = true;
    for (char c : name) token = token && is_token_char(c);
    if (!token) continue;
    // Trimming comes before decoding, so blanks written as %20 at either end survive. The validity
    // check must follow decoding, because "%0D%0A" is harmless text until it becomes CR and LF.
    // Only the first '=' separates, so "k=a=b" gives the value "a=b".
    std::string value = percent_decode(trim(item.substr(eq + 1)));
    if (!is_valid_field_value(value)) continue;
    headers.push_back(Header{std::string(name), std::move(value)});
  }
  return headers;
}

std::chrono::milliseconds parse_timeout(std::string_view text) {
  if (text.empty()) return kDefaultTimeout;
  uint64_t ms = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultTimeout;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying and sticks at the largest int64_t. With ms =
    // 922337203685477580, digit 7 gives exactly the maximum, while digit 8 lowers the limit to
    // 922337203685477579 and saturates. Later digits keep it there, but a later non-digit still
    // yields the default.
    ms = ms > (kMax - digit) / 10 ? kMax : ms * 10 + digit;
  }
  // Catches "0" and "000" alike, which keeps the rule that a timeout is greater than zero.
  if (ms == 0) return kDefaultTimeout;
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

bool is_acceptable_endpoint(std::string_view url) {
  size_t rest = 0;
  if (url.size() >= 7 && equals_ignoring_case(url.substr(0, 7), "http://")) {
    rest = 7;
  } else if (url.size() >= 8 && equals_ignoring_case(url.substr(0, 8), "https://")) {
    rest = 8;
  } else {
    return false;
  }
  if (rest >= url.size() || url[rest] == '/' || url[rest] == '?' || url[rest] == '#') {
    return false;  // no host
  }
  // Rejects spaces and control characters anywhere in the address, not just in the host. Unsigned
  // bytes keep non-ASCII characters out of the `<= 0x20` range.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::variant<ExporterSettings, ExporterBuildError> exporter_settings_from(const EnvLookup& env) {
  // The value is not looked at, so even "none" fails the build.
  if (first_usable(env, kMetricsCompression, kCompression)) {
    return ExporterBuildError::UnsupportedCompression;
  }
  ExporterSettings settings;
  if (auto url = usable(env, kMetricsEndpoint)) {
    settings.endpoint = *url;
  } else if (auto base = usable(env, kEndpoint)) {
    std::string_view b = *base;
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    settings.endpoint = std::string(b) + "/v1/metrics";
  }
  // Also covers the default endpoint when neither variable is usable. A usable but unacceptable
  // specific address fails here and does not fall back to the general one.
  if (!is_acceptable_endpoint(settings.endpoint)) return ExporterBuildError::InvalidEndpoint;
  if (auto text = first_usable(env, kMetricsHeaders, kHeaders)) {
    settings.headers = parse_headers(*text);
  }
  if (auto text = first_usable(env, kMetricsTimeout, kTimeout)) {
    settings.timeout = parse_timeout(*text);
  }
  // The proxy variables as the HTTP library would pick them for this endpoint.
  const bool https =
      equals_ignoring_case(std::string_view(settings.endpoint).substr(0, 5), "https");
  // Only the plain http case has a single spelling; the catch-all variables are consulted when the
  // scheme's own gave nothing.
  std::optional<std::string> proxy =
      https ? first_usable(env, "https_proxy", "HTTPS_PROXY") : usable(env, "http_proxy");
  if (!proxy) proxy = first_usable(env, "all_proxy", "ALL_PROXY");
  if (proxy) settings.proxy = std::move(*proxy);
  if (auto hosts = first_usable(env, "no_proxy", "NO_PROXY")) settings.no_proxy = std::move(*hosts);
  return settings;
}

std::variant<ExporterSettings, ExporterBuildError> exporter_settings_from_env() {
  // The text is copied into a string at once, because the pointer from getenv may be invalidated
  // by a later change to the environment.
  return exporter_settings_from([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace qor_sdk_telemetry::otlp
