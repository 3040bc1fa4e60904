/*
 * Checks how OpenTelemetry environment variables become exporter settings: endpoint, headers,
 * timeout, compression and proxy. Apart from the header table, which calls parse_headers directly,
 * each test passes a map wrapped by lookup to exporter_settings_from and inspects the variant it
 * returns, either ExporterSettings or an ExporterBuildError. The variables are thus fake and the
 * process environment is not touched, so the cases share no mutable state and can run in any
 * order. Most groups are tables: a case struct, one parameterized test body and a list of named
 * cases.
 */
#include "core/qor-sdk-telemetry/src/exporter_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>

namespace {

namespace o = qor_sdk_telemetry::otlp;
using std::chrono::milliseconds;

// Turns a map into the lookup function the settings builder takes. A name missing from the map
// gives nullopt, as an unset variable would, while a name mapped to "" gives an empty string. The
// two stay distinct here, so the cases about empty values test the builder's own treatment of
// them.
o::EnvLookup lookup(std::map<std::string, std::string> vars) {
  // The map is moved into the closure, so the lookup owns its variables and stays valid after the
  // caller's temporary map is gone. The return type is spelled out because the two returns,
  // nullopt and a string, would otherwise deduce different types.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// ---- endpoint -------------------------------------------------------------------------------

struct EndpointCase {
  // Becomes the last part of the test's name, as in Exporter/Endpoint.Table/Default, so it must be
  // unique within the table and hold only letters, digits and underscores.
  std::string name;
  std::map<std::string, std::string> env;
  std::string expected;  // empty: the build fails with InvalidEndpoint
};

class Endpoint : public testing::TestWithParam<EndpointCase> {};

// A refused endpoint must be reported as an error and not replaced by the default address. The
// alternative is asserted before each std::get, which would throw on the wrong one.
TEST_P(Endpoint, Table) {
  const EndpointCase& c = GetParam();
  auto result = o::exporter_settings_from(lookup(c.env));
  if (c.expected.empty()) {
    ASSERT_TRUE(std::holds_alternative<o::ExporterBuildError>(result));
    EXPECT_EQ(std::get<o::ExporterBuildError>(result), o::ExporterBuildError::InvalidEndpoint);
    // Leaves here because a failed build holds no ExporterSettings for the checks below.
    return;
  }
  ASSERT_TRUE(std::holds_alternative<o::ExporterSettings>(result));
  EXPECT_EQ(std::get<o::ExporterSettings>(result).endpoint, c.expected);
}

const char* const kMetricsEndpoint = "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT";
const char* const kEndpoint = "OTEL_EXPORTER_OTLP_ENDPOINT";

INSTANTIATE_TEST_SUITE_P(
    Exporter, Endpoint,
    testing::Values(
        EndpointCase{"Default", {}, "http://localhost:4318/v1/metrics"},
        EndpointCase{"GeneralGetsPath",
                     {{kEndpoint, "https://otel.example:4318"}},
                     "https://otel.example:4318/v1/metrics"},
        EndpointCase{
            "GeneralTrailingSlash", {{kEndpoint, "http://c:4318/"}}, "http://c:4318/v1/metrics"},
        EndpointCase{"GeneralWithBasePath",
                     {{kEndpoint, "http://c:4318/otlp"}},
                     "http://c:4318/otlp/v1/metrics"},
        EndpointCase{
            "MetricsIsComplete", {{kMetricsEndpoint, "http://c:9/custom"}}, "http://c:9/custom"},
        EndpointCase{"MetricsWinsOverGeneral",
                     {{kMetricsEndpoint, "http://m:1/x"}, {kEndpoint, "http://g:2"}},
                     "http://m:1/x"},
        EndpointCase{"EmptyMetricsCountsAsUnset",
                     {{kMetricsEndpoint, ""}, {kEndpoint, "http://g:2"}},
                     "http://g:2/v1/metrics"},
        EndpointCase{"NonUtf8CountsAsUnset",
                     {{kEndpoint, "http://g\xff:2"}},
                     "http://localhost:4318/v1/metrics"},
        EndpointCase{
            "SchemeAnyCase", {{kMetricsEndpoint, "HTTPS://c/v1/metrics"}}, "HTTPS://c/v1/metrics"},
        EndpointCase{"FileSchemeRefused", {{kMetricsEndpoint, "file:///etc/passwd"}}, ""},
        EndpointCase{"NoSchemeRefused", {{kEndpoint, "localhost:4318"}}, ""},
        EndpointCase{"NoHostRefused", {{kMetricsEndpoint, "http:///v1/metrics"}}, ""},
        EndpointCase{"BlankInsideRefused", {{kMetricsEndpoint, "http://c /v1/metrics"}}, ""},
        EndpointCase{"NewlineRefused", {{kMetricsEndpoint, "http://c/v1\r\nX: y"}}, ""}),
    [](const auto& info) { return info.param.name; });

// ---- headers --------------------------------------------------------------------------------

struct HeadersCase {
  std::string name;
  std::string text;
  // In the order of the text; the comparison covers order and count as well as the contents.
  std::vector<o::Header> expected;
};

class Headers : public testing::TestWithParam<HeadersCase> {};

// parse_headers has no error result: an item it cannot use is left out and the remaining items
// still count.
TEST_P(Headers, Table) { EXPECT_EQ(o::parse_headers(GetParam().text), GetParam().expected); }

// Items are split at commas and then at their first equals sign, so k=a=b gives the value a=b. The
// checks on a value apply to its decoded form: a%0D%0AInjected: 1 looks harmless as text but
// decodes to a line break, which would start a new header line in the request, so that item is
// dropped while ok=1 after it is kept. The framing names are refused in either letter case.
INSTANTIATE_TEST_SUITE_P(
    Exporter, Headers,
    testing::Values(
        HeadersCase{"Pairs", "api-key=abc,tenant=7", {{"api-key", "abc"}, {"tenant", "7"}}},
        HeadersCase{"BlanksTrimmed", " a = 1 ,\tb=2\t", {{"a", "1"}, {"b", "2"}}},
        HeadersCase{"ValuePercentDecoded",
                    "authorization=Basic%20dTpw%3D%3D",
                    {{"authorization", "Basic dTpw=="}}},
        HeadersCase{"LonePercentKept", "k=100%", {{"k", "100%"}}},
        HeadersCase{"EqualsInValueKept", "k=a=b", {{"k", "a=b"}}},
        HeadersCase{"EmptyValueKept", "k=", {{"k", ""}}},
        HeadersCase{"ItemWithoutEqualsSkipped", "junk,k=v", {{"k", "v"}}},
        HeadersCase{"EmptyItemsSkipped", ",,k=v,", {{"k", "v"}}},
        HeadersCase{"EmptyNameSkipped", "=v,k=v", {{"k", "v"}}},
        HeadersCase{"NameWithSpaceSkipped", "a b=1,k=v", {{"k", "v"}}},
        HeadersCase{"NameWithColonSkipped", "a:b=1", {}},
        HeadersCase{"EncodedNewlineSkipped", "k=a%0D%0AInjected: 1,ok=1", {{"ok", "1"}}},
        HeadersCase{"EncodedNulSkipped", "k=a%00b", {}},
        HeadersCase{
            "FramingHeadersSkipped", "Content-Length=5,transfer-encoding=chunked,Host=x", {}}),
    [](const auto& info) { return info.param.name; });

// The metrics variable replaces the general list as a whole; the two are not merged, so b=2
// disappears although its name differs from a.
TEST(ExporterSettings, MetricsHeadersReplaceGeneralOnes) {
  auto result = o::exporter_settings_from(lookup(
      {{"OTEL_EXPORTER_OTLP_METRICS_HEADERS", "a=1"}, {"OTEL_EXPORTER_OTLP_HEADERS", "b=2"}}));
  ASSERT_TRUE(std::holds_alternative<o::ExporterSettings>(result));
  EXPECT_EQ(std::get<o::ExporterSettings>(result).headers, (std::vector<o::Header>{{"a", "1"}}));
  // Without the metrics variable the general one is used. This shows that b=2 was missing above
  // because it was overridden, not because the variable is ignored.
  result = o::exporter_settings_from(lookup({{"OTEL_EXPORTER_OTLP_HEADERS", "b=2"}}));
  EXPECT_EQ(std::get<o::ExporterSettings>(result).headers, (std::vector<o::Header>{{"b", "2"}}));
}

// ---- timeout --------------------------------------------------------------------------------

struct TimeoutCase {
  std::string name;
  std::map<std::string, std::string> env;
  milliseconds expected;
};

class Timeout : public testing::TestWithParam<TimeoutCase> {};

// Unlike a bad endpoint, an unusable timeout does not fail the build: every case must yield
// settings, with the default of 10,000 ms where the text is rejected.
TEST_P(Timeout, Table) {
  auto result = o::exporter_settings_from(lookup(GetParam().env));
  ASSERT_TRUE(std::holds_alternative<o::ExporterSettings>(result));
  EXPECT_EQ(std::get<o::ExporterSettings>(result).timeout, GetParam().expected);
}

const char* const kMetricsTimeout = "OTEL_EXPORTER_OTLP_METRICS_TIMEOUT";
const char* const kTimeout = "OTEL_EXPORTER_OTLP_TIMEOUT";

// Only plain decimal digits are accepted, without sign, fraction, unit or blank; unlike header
// items, " 100" is not trimmed. Leading zeros do not mean octal: 0042 is 42, not 34. The 26-digit
// value exceeds the int64_t range and is clamped to its maximum instead of wrapping round.
INSTANTIATE_TEST_SUITE_P(
    Exporter, Timeout,
    testing::Values(
        TimeoutCase{"Default", {}, milliseconds(10'000)},
        TimeoutCase{"General", {{kTimeout, "2500"}}, milliseconds(2500)},
        TimeoutCase{
            "MetricsWins", {{kMetricsTimeout, "300"}, {kTimeout, "2500"}}, milliseconds(300)},
        // 0 would mean "no limit" to the HTTP client: the final flush could hang for ever.
        TimeoutCase{"ZeroIsDefault", {{kMetricsTimeout, "0"}}, milliseconds(10'000)},
        TimeoutCase{"ZerosAreDefault", {{kTimeout, "000"}}, milliseconds(10'000)},
        TimeoutCase{"NegativeIsDefault", {{kTimeout, "-5"}}, milliseconds(10'000)},
        TimeoutCase{"FractionIsDefault", {{kTimeout, "1.5"}}, milliseconds(10'000)},
        TimeoutCase{"BlankIsDefault", {{kTimeout, " 100"}}, milliseconds(10'000)},
        TimeoutCase{"TextIsDefault", {{kTimeout, "10s"}}, milliseconds(10'000)},
        TimeoutCase{"LeadingZeros", {{kTimeout, "0042"}}, milliseconds(42)},
        TimeoutCase{"HugeSaturates",
                    {{kTimeout, "99999999999999999999999999"}},
                    milliseconds(std::numeric_limits<int64_t>::max())}),
    [](const auto& info) { return info.param.name; });

// ---- compression ----------------------------------------------------------------------------

class Compression : public testing::TestWithParam<std::pair<const char*, const char*>> {};

// Any non-empty value is an error, even none, so a request for compression is never silently
// ignored. The parameter is a variable's name and its value.
TEST_P(Compression, AnyValueFailsTheBuild) {
  auto result = o::exporter_settings_from(lookup({{GetParam().first, GetParam().second}}));
  ASSERT_TRUE(std::holds_alternative<o::ExporterBuildError>(result));
  EXPECT_EQ(std::get<o::ExporterBuildError>(result), o::ExporterBuildError::UnsupportedCompression);
}

// No name function is given, so these tests are numbered from 0 by position, and inserting a case
// renumbers those after it. std::pair deduces const char* for both literals, which matches the
// parameter type.
INSTANTIATE_TEST_SUITE_P(
    Exporter, Compression,
    testing::Values(std::pair{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
                    std::pair{"OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "gzip"},
                    std::pair{"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd"},
                    std::pair{"OTEL_EXPORTER_OTLP_COMPRESSION", "none"},
                    std::pair{"OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", "deflate"}));

// Set but empty must behave like unset, in contrast to none above, which fails the build.
TEST(ExporterSettings, EmptyCompressionCountsAsUnset) {
  auto result = o::exporter_settings_from(lookup({{"OTEL_EXPORTER_OTLP_COMPRESSION", ""}}));
  EXPECT_TRUE(std::holds_alternative<o::ExporterSettings>(result));
}

// These variables must neither fail the build nor alter the settings: the fields below keep the
// values expected with an empty environment, such as the 10,000 ms timeout.
TEST(ExporterSettings, ResourceAndProtocolVariablesChangeNothing) {
  auto result = o::exporter_settings_from(
      lookup({{"OTEL_SERVICE_NAME", "other"},
              {"OTEL_RESOURCE_ATTRIBUTES", "service.name=other,a=b"},
              {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"},
              {"OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", "delta"}}));
  ASSERT_TRUE(std::holds_alternative<o::ExporterSettings>(result));
  const auto& s = std::get<o::ExporterSettings>(result);
  EXPECT_EQ(s.endpoint, "http://localhost:4318/v1/metrics");
  EXPECT_TRUE(s.headers.empty());
  EXPECT_EQ(s.timeout, milliseconds(10'000));
  EXPECT_TRUE(s.extra_roots_pem_for_tests.empty());
  EXPECT_EQ(s.proxy, "");
  EXPECT_EQ(s.no_proxy, "");
}

// ---- proxy ----------------------------------------------------------------------------------

struct ProxyCase {
  std::string name;
  std::map<std::string, std::string> env;
  // An empty proxy means that none was chosen for the endpoint's scheme.
  std::string proxy, no_proxy;
};

class Proxy : public testing::TestWithParam<ProxyCase> {};

TEST_P(Proxy, Table) {
  const ProxyCase& c = GetParam();
  auto result = o::exporter_settings_from(lookup(c.env));
  ASSERT_TRUE(std::holds_alternative<o::ExporterSettings>(result));
  EXPECT_EQ(std::get<o::ExporterSettings>(result).proxy, c.proxy);
  EXPECT_EQ(std::get<o::ExporterSettings>(result).no_proxy, c.no_proxy);
}

const std::map<std::string, std::string> kHttps{{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://c:1"}};

// Joins two sets of variables. Both are taken by value, so the shared kHttps is not changed.
std::map<std::string, std::string> with(std::map<std::string, std::string> base,
                                        std::map<std::string, std::string> more) {
  // merge moves over only the keys that base lacks, so on a duplicate name base wins.
  base.merge(more);
  return base;
}

INSTANTIATE_TEST_SUITE_P(
    Exporter, Proxy,
    testing::Values(
        ProxyCase{"NoneSet", {}, "", ""},
        ProxyCase{"HttpLowerCase", {{"http_proxy", "http://p:1"}}, "http://p:1", ""},
        // The upper-case form may come from a CGI request header: never used.
        ProxyCase{"HttpUpperCaseIgnored", {{"HTTP_PROXY", "http://p:1"}}, "", ""},
        ProxyCase{"HttpsProxyNotForHttp", {{"https_proxy", "http://p:1"}}, "", ""},
        ProxyCase{"HttpsLowerWins",
                  with(kHttps, {{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}}),
                  "http://a:1", ""},
        ProxyCase{"HttpsUpper", with(kHttps, {{"HTTPS_PROXY", "http://b:1"}}), "http://b:1", ""},
        ProxyCase{"HttpProxyNotForHttps", with(kHttps, {{"http_proxy", "http://p:1"}}), "", ""},
        ProxyCase{"AllProxyFallback", {{"ALL_PROXY", "socks5://s:1"}}, "socks5://s:1", ""},
        ProxyCase{"AllProxyLowerWins",
                  {{"all_proxy", "http://a:1"}, {"ALL_PROXY", "http://b:1"}},
                  "http://a:1",
                  ""},
        ProxyCase{"SchemeProxyWinsOverAll",
                  {{"http_proxy", "http://a:1"}, {"all_proxy", "http://b:1"}},
                  "http://a:1",
                  ""},
        ProxyCase{"EmptyCountsAsUnset",
                  {{"http_proxy", ""}, {"all_proxy", "http://b:1"}},
                  "http://b:1",
                  ""},
        ProxyCase{"NoProxyLowerWins",
                  {{"no_proxy", "a.example"}, {"NO_PROXY", "b.example"}},
                  "",
                  "a.example"},
        ProxyCase{"NoProxyUpper",
                  {{"http_proxy", "http://p:1"}, {"NO_PROXY", "localhost,127.0.0.1"}},
                  "http://p:1",
                  "localhost,127.0.0.1"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
