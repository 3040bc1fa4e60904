#pragma once
// Settings of the OTLP/HTTP metrics exporter, from the standard OpenTelemetry exporter
// variables. The metrics-specific variable wins over the general one; a variable that is
// empty or not valid UTF-8 counts as unset. Read afresh each time an exporter is built.
//
//   endpoint     OTEL_EXPORTER_OTLP_METRICS_ENDPOINT as the complete address, else
//                OTEL_EXPORTER_OTLP_ENDPOINT with "/v1/metrics" appended, else the local
//                collector http://localhost:4318/v1/metrics. Only http and https addresses
//                are accepted; anything else makes the build fail.
//   headers      OTEL_EXPORTER_OTLP_METRICS_HEADERS / OTEL_EXPORTER_OTLP_HEADERS: comma-separated
//                key=value pairs, values percent-decoded. Pairs that would not make a valid
//                header line are dropped.
//   timeout      OTEL_EXPORTER_OTLP_METRICS_TIMEOUT / OTEL_EXPORTER_OTLP_TIMEOUT: time limit of
//                one request in milliseconds, default 10 s. 0 would mean "no limit" to the HTTP
//                client and could hold the last session's final flush for ever, so 0 and
//                unparsable values give the default.
//   compression  OTEL_EXPORTER_OTLP_METRICS_COMPRESSION / OTEL_EXPORTER_OTLP_COMPRESSION: no
//                compression is provided, so any value makes the build fail.
//   proxy        for an http endpoint http_proxy (lower case only: the upper-case form can be
//                set by a web server's CGI request header), for an https endpoint https_proxy
//                or HTTPS_PROXY; else all_proxy or ALL_PROXY; hosts that bypass it from
//                no_proxy or NO_PROXY. These are the HTTP library's own rules; they are read
//                here and handed to it explicitly, because the library would otherwise read
//                the environment on the telemetry thread at every request, racing with a
//                thread that changes the environment.
//
// The protocol and temporality-preference variables have no effect: the payload is always
// protobuf over HTTP and the temporality always cumulative. OTEL_SERVICE_NAME and
// OTEL_RESOURCE_ATTRIBUTES are not read at all.
//
// The environment is read only by exporter_settings_from_env, on the thread that creates a
// session; the telemetry thread works from the copy.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qor_sdk_telemetry::otlp {

struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

inline constexpr std::string_view kDefaultEndpoint = "http://localhost:4318/v1/metrics";
inline constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

struct ExporterSettings {
  std::string endpoint{kDefaultEndpoint};
  std::vector<Header> headers;
  std::chrono::milliseconds timeout = kDefaultTimeout;  // always > 0
  // The proxy for the endpoint's scheme, empty to connect directly, and the hosts that
  // bypass it (the library's no_proxy syntax).
  std::string proxy;
  std::string no_proxy;
  // Extra trusted roots (PEM) beside the built-in ones. Never filled from the environment or
  // any other outside input: it exists for the tests' private certificate authority only.
  std::string extra_roots_pem_for_tests;
};

enum class ExporterBuildError : uint8_t {
  UnsupportedCompression,
  InvalidEndpoint,
  HttpClientUnavailable,
};

// Display text of a build error (fixed text; never carries a setting's value).
std::string_view to_string(ExporterBuildError error);

// A variable's value, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

std::variant<ExporterSettings, ExporterBuildError> exporter_settings_from(const EnvLookup& env);
// Reads the process environment: only on a thread that may (the one creating a session).
std::variant<ExporterSettings, ExporterBuildError> exporter_settings_from_env();

// The parsers behind the settings, for their tests.
std::vector<Header> parse_headers(std::string_view text);
std::chrono::milliseconds parse_timeout(std::string_view text);
bool is_acceptable_endpoint(std::string_view url);

}  // namespace qor_sdk_telemetry::otlp
