// The usage metrics as a collector receives them. The collector (a Python server on
// 127.0.0.1, started here) decodes every request with the opentelemetry-proto package, so the
// encoding is checked by a decoder independent of ours.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <sstream>

#include "core/qor-sdk-telemetry/src/otlp_exporter.h"
#include "core/qor-sdk-telemetry/src/otlp_session_export.h"
#include "core/qor-sdk-telemetry/src/user_metrics.h"
#include "core/qor-sdk-telemetry/testing/collector_process.h"
#include "tests/support/cpp/python_runner.h"

namespace {

namespace um = qor_sdk_telemetry::user_metrics;
namespace o = qor_sdk_telemetry::otlp;
using namespace std::chrono_literals;
using qor_testing::CollectorProcess;
using qor_testing::DecodedRequest;
using qor_testing::TestPki;

// Sent as a header value by settings_for(). Tests look for this text in failure messages, where it
// must not appear.
constexpr const char* kSecret = "s3cr3t-t0ken-value";

// Runs the io_context until `flag` is set, at most `limit`.
bool run_until(asio::io_context& io, const bool& flag, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!flag && std::chrono::steady_clock::now() < deadline) {
    // An io_context that runs out of work is left stopped, and run_for() would then return at once
    // without running later handlers. restart() clears that state before each slice.
    io.restart();
    io.run_for(20ms);
  }
  // Returns the flag itself, so a handler that ran in the last slice still counts even though the
  // deadline has passed.
  return flag;
}

// Runs the io_context until the collector has received `count` requests, at most `limit`.
bool run_until_received(asio::io_context& io, CollectorProcess& collector, size_t count,
                        std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(20ms);
    // Asks with a zero wait because the exporter runs on this same thread: blocking here for the
    // collector would stop the io_context that has to send the request.
    if (collector.wait_for_requests(count, 0ms)) return true;
  }
  return false;
}

// Sends an empty body and runs the io_context until the handler has delivered the result. It suits
// tests that look at the transport outcome and not at the metrics.
o::ExportResult export_once(asio::io_context& io, o::OtlpExporter& exporter,
                            std::chrono::seconds limit = 60s) {
  bool done = false;
  o::ExportResult result;
  // Preset values, so that a handler that never runs gives a recognisable result instead of
  // whatever a default-constructed one holds.
  result.outcome = o::ExportOutcome::Cancelled;
  result.message = "never completed";
  exporter.export_request("", [&](const o::ExportResult& r) {
    result = r;
    done = true;
  });
  // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_TRUE(run_until(io, done, limit)) << "the export did not end";
  return result;
}

// The inputs are chosen so that derived values come out round. The duration sum of 9,000,000 ns
// over 3 calls gives an average of 3,000,000 ns, and signal power 100 over noise power 1 gives 10
// * log10(100) = 20 dB. kFullValues holds the matching results, so the two must be changed
// together.
um::MetricsSnapshot full_snapshot() {
  um::MetricsSnapshot s;
  s.calls = 3;
  s.speech_ms = 700;
  s.input_clipped_samples = 5;
  s.output_clipped_samples = 2;
  s.signal_power_sum = 100.0;
  s.noise_power_sum = 1.0;
  s.duration_sum_ns = 9'000'000;
  s.duration_max_ns = 4'000'000;
  s.realtime_violations = 1;
  s.processed_ms = 1500;
  s.not_processed_ms = 250;
  s.vad_active = true;
  s.sample_rate = 48000;
  s.block_size = 480;
  s.output_delay = 960;
  s.enhancement_level = 0.75f;
  s.bypass = false;
  return s;
}

// Hands out the queued values one per collection, then nothing.
struct Publications {
  // Entries are optional themselves, so a test can also queue a collection that yields nothing.
  std::deque<std::optional<um::MetricsSnapshot>> queue;
  um::SnapshotSource source() {
    // The closure keeps a pointer to this object, which must therefore stay in place and outlive
    // the provider state. The tests declare it before the state, so it is destroyed after it.
    return [this]() -> std::optional<um::MetricsSnapshot> {
      if (queue.empty()) return std::nullopt;
      auto next = queue.front();
      queue.pop_front();
      return next;
    };
  }
};

const um::SessionAttributes kAttributes{"sess-42", "0.25.1-python", "model-x"};
// The three values of kAttributes again, in the text form given to usage_request_problems(). A
// change to one of them has to be made in both places.
const std::string kPointAttributes =
    "session.id=string_value:sess-42;sdk.version=string_value:0.25.1-python;"
    "model.id=string_value:model-x";

// The values the collector must see after full_snapshot().
const std::map<std::string, std::string> kFullValues = {
    {"usage.processed", "1500"},
    {"usage.disallowed", "250"},
    {"audio.sample_rate", "48000"},
    {"audio.channels", "1"},
    {"audio.frame_size", "480"},
    {"processor.enhancement_level", "0.75"},
    {"processor.bypass", "0"},
    {"processor.vad_created", "1"},
    {"experimental.processor.realtime_violations", "1"},
    {"experimental.processor.process_duration_avg", "3000000.0"},
    {"experimental.processor.process_duration_max", "4000000"},
    {"experimental.vad.speech_duration", "700"},
    {"experimental.audio.input_clipping_samples", "5"},
    {"experimental.audio.output_clipping_samples", "2"},
    {"experimental.audio.snr", "20.0"},
    {"processor.output_delay", "960"},
};

// Everything one request carrying full_snapshot() must hold; empty when it does.
std::string problems_of_full_request(const DecodedRequest& r) {
  return qor_testing::usage_request_problems(r, kPointAttributes, kFullValues);
}

// Sets only the endpoint and the secret header and leaves the other settings at their defaults.
o::ExporterSettings settings_for(const std::string& endpoint) {
  o::ExporterSettings s;
  s.endpoint = endpoint;
  s.headers = {{"x-api-key", kSecret}};
  return s;
}

// ---- the data ---------------------------------------------------------------------------------

TEST(OtlpExport, CollectorReceivesTheSixteenInstruments) {
  CollectorProcess collector;
  ASSERT_NE(collector.port(), 0);
  asio::io_context io;
  Publications published;
  published.queue = {full_snapshot()};
  auto state = um::build_meter_provider_with(
      o::OtlpExporter::create(io, settings_for(collector.url())), kAttributes, published.source());
  // Building can yield no state, as the compression test below shows, so this is checked before
  // the state is used.
  ASSERT_NE(state, nullptr);
  bool done = false;
  um::collect_and_export(state, [&] { done = true; });
  ASSERT_TRUE(run_until(io, done, 60s));
  EXPECT_EQ(state->pending, nullptr);  // a completed export leaves nothing pending

  // The collector is stopped after the export has completed, so the list is final and the count
  // below also rules out an unexpected second request.
  const std::vector<DecodedRequest> requests = collector.stop();
  ASSERT_EQ(requests.size(), 1u);
  const DecodedRequest& r = requests[0];
  EXPECT_EQ(r.target, "/v1/metrics");
  EXPECT_EQ(r.content_type, "application/x-protobuf");
  EXPECT_EQ(r.user_agent, "qor-sdk-otlp-exporter/0.25.1");
  EXPECT_EQ(r.headers.at("x-api-key"), kSecret);
  // The collector reports "-" for a plain HTTP connection; over TLS the field holds the protocol
  // version.
  EXPECT_EQ(r.tls_version, "-");
  EXPECT_EQ(problems_of_full_request(r), "");
}

// Runs in a child process because the variables are process-wide. The lambda returns a description
// of the first problem, and an empty string means success.
TEST(OtlpExport, ResourceIgnoresServiceNameVariables) {
  EXPECT_EQ(qor_testing::run_in_child(
                [] {
                  CollectorProcess collector;
                  setenv("OTEL_SERVICE_NAME", "somebody-else", 1);
                  setenv("OTEL_RESOURCE_ATTRIBUTES", "service.name=other,deployment.environment=x",
                         1);
                  // The general endpoint variable gets the metrics path appended.
                  setenv("OTEL_EXPORTER_OTLP_ENDPOINT", collector.url("").c_str(), 1);
                  asio::io_context io;
                  Publications published;
                  published.queue = {full_snapshot()};
                  auto state = um::build_meter_provider(io, o::exporter_settings_from_env(),
                                                        kAttributes, published.source());
                  if (!state) return std::string("no exporter");
                  bool done = false;
                  um::collect_and_export(state, [&] { done = true; });
                  if (!run_until(io, done, 60s)) return std::string("export did not end");
                  const auto requests = collector.stop();
                  if (requests.size() != 1) return std::string("not one request");
                  // The collector's URL was requested with an empty path, so this target can only
                  // come from the settings code appending it.
                  if (requests[0].target != "/v1/metrics") return "target " + requests[0].target;
                  return problems_of_full_request(requests[0]);
                },
                180s),
            "");
}

TEST(OtlpExport, CompressionSettingMeansNoExportAtAll) {
  EXPECT_EQ(qor_testing::run_in_child(
                [] {
                  CollectorProcess collector;
                  setenv("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", collector.url().c_str(), 1);
                  setenv("OTEL_EXPORTER_OTLP_COMPRESSION", "gzip", 1);
                  asio::io_context io;
                  // The snapshot source is left empty, which is enough here because this test
                  // never collects.
                  if (um::build_meter_provider(io, o::exporter_settings_from_env(), kAttributes,
                                               {}) != nullptr) {
                    return std::string("built with gzip");
                  }
                  // Gives a request started in spite of the refusal time to reach the collector,
                  // where the emptiness check below would find it.
                  io.run_for(200ms);
                  // The same environment without compression does export: the refusal above came
                  // from the compression setting.
                  unsetenv("OTEL_EXPORTER_OTLP_COMPRESSION");
                  const bool builds = um::build_meter_provider(io, o::exporter_settings_from_env(),
                                                               kAttributes, {}) != nullptr;
                  // Stopped after the second build, so the check covers both: building a provider
                  // must not send anything by itself.
                  const auto requests = collector.stop();
                  if (!requests.empty()) return std::string("a request was sent");
                  return builds ? std::string() : std::string("no exporter without compression");
                },
                180s),
            "");
}

// ---- the export steps ---------------------------------------------------------------------------

TEST(OtlpExport, FirstExportAtStartAndFinalFlush) {
  CollectorProcess collector;
  ASSERT_NE(collector.port(), 0);
  asio::io_context io;
  Publications published;
  um::MetricsSnapshot later = full_snapshot();
  // The only difference from the first snapshot, 3000 against 1500, which lets the assertions tell
  // the two requests apart.
  later.processed_ms = 3000;
  published.queue = {full_snapshot(), later};
  auto state = um::build_meter_provider_with(
      o::OtlpExporter::create(io, settings_for(collector.url())), kAttributes, published.source());
  ASSERT_NE(state, nullptr);
  // With an hour's period only the first tick, due at start, can export.
  auto loop = um::export_loop(io, std::chrono::hours(1), state);
  ASSERT_TRUE(run_until_received(io, collector, 1, 60s));
  // Let the first export take its answer, so the stop below cuts nothing off.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The collector having the request does not mean that its answer has come back, so this keeps
  // running the io_context until the exporter is idle or the deadline passes.
  while (state->exporter->busy() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(20ms);
  }
  // The exporter posts a finished request's handler, which clears the pending batch: when the
  // transfer ends near the close of a slice above, that handler is still queued.
  io.restart();
  // poll() runs the handlers that are ready and does not wait for the next tick, which is an hour
  // away.
  io.poll();
  // A precondition for the count below: a batch still pending would be sent again by the flush,
  // giving three requests instead of two.
  ASSERT_EQ(state->pending, nullptr);
  um::stop_export_loop(loop, state);
  bool flushed = false;
  // With nothing pending, the flush makes one fresh collection, which takes the second snapshot
  // from the queue.
  um::shutdown_flush(state, [&] { flushed = true; });
  ASSERT_TRUE(run_until(io, flushed, 60s));

  const auto requests = collector.stop();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(problems_of_full_request(requests[0]), "");
  // Fatal on purpose, since the next line dereferences the same lookup.
  ASSERT_NE(requests[1].metric("usage.processed"), nullptr);
  EXPECT_EQ(requests[1].metric("usage.processed")->points.at(0).value, "3000");
}

TEST(OtlpExport, ExportCutOffByShutdownIsSentAgainThenAFreshOne) {
  // The collector never answers its first request.
  CollectorProcess collector({"--mode", "hold-first"});
  ASSERT_NE(collector.port(), 0);
  asio::io_context io;
  Publications published;
  um::MetricsSnapshot later = full_snapshot();
  later.processed_ms = 3000;
  published.queue = {full_snapshot(), later};
  auto state = um::build_meter_provider_with(
      o::OtlpExporter::create(io, settings_for(collector.url())), kAttributes, published.source());
  auto loop = um::export_loop(io, std::chrono::hours(1), state);
  ASSERT_TRUE(run_until_received(io, collector, 1, 60s));
  // Stopping while the answer is held back ends the export without success, so its batch must be
  // kept for sending again.
  um::stop_export_loop(loop, state);
  EXPECT_NE(state->pending, nullptr);  // the cut-off batch waits for the flush
  bool flushed = false;
  um::shutdown_flush(state, [&] { flushed = true; });
  ASSERT_TRUE(run_until(io, flushed, 60s));
  EXPECT_EQ(state->pending, nullptr);

  const auto requests = collector.stop();
  // The held request, the same batch again from the flush, and then a new collection with the
  // second snapshot.
  ASSERT_EQ(requests.size(), 3u);
  // Equal hashes mean byte-identical bodies, so the batch was kept as encoded and not rebuilt from
  // a new collection.
  EXPECT_EQ(requests[1].body_sha256, requests[0].body_sha256);  // the same batch again
  EXPECT_NE(requests[2].body_sha256, requests[0].body_sha256);
  EXPECT_EQ(problems_of_full_request(requests[1]), "");
  EXPECT_EQ(requests[2].metric("usage.processed")->points.at(0).value, "3000");
}

// ---- the exporter -------------------------------------------------------------------------------

TEST(OtlpExporter, RedirectIsNotFollowed) {
  // Started first because its URL is an argument of the redirecting server.
  CollectorProcess target;
  ASSERT_NE(target.port(), 0);
  CollectorProcess redirecting({"--mode", "redirect", "--redirect-to", target.url()});
  ASSERT_NE(redirecting.port(), 0);
  asio::io_context io;
  auto exporter = o::OtlpExporter::create(io, settings_for(redirecting.url()));
  const o::ExportResult result = export_once(io, *exporter);
  // The redirect is reported as the final answer, with its status 307, instead of being treated as
  // a step towards another one.
  EXPECT_EQ(result.outcome, o::ExportOutcome::HttpError);
  EXPECT_EQ(result.http_status, 307);
  EXPECT_EQ(result.message.find(kSecret), std::string::npos);
  // One request in total: the exporter does not try the same server again either.
  EXPECT_EQ(redirecting.stop().size(), 1u);
  EXPECT_TRUE(target.stop().empty());  // the credentials never went anywhere else
}

TEST(OtlpExporter, ZeroTimeoutEndsAtTheDefaultLimit) {
  CollectorProcess silent({"--mode", "silent"});
  ASSERT_NE(silent.port(), 0);
  const std::string url = silent.url();
  // Settings are read through a lookup function, so the test can supply variables without touching
  // the real environment and needs no child process.
  auto settings = o::exporter_settings_from([&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT") return url;
    if (std::string(name) == "OTEL_EXPORTER_OTLP_METRICS_TIMEOUT") return "0";
    return std::nullopt;
  });
  // The result is a variant, and std::get on the wrong alternative would throw, so the held type
  // is asserted first.
  ASSERT_TRUE(std::holds_alternative<o::ExporterSettings>(settings));
  // The text "0" is taken as the 10-second default, neither as an immediate time-out nor as no
  // limit.
  EXPECT_EQ(std::get<o::ExporterSettings>(settings).timeout, 10s);
  asio::io_context io;
  auto exporter = o::OtlpExporter::create(io, std::get<o::ExporterSettings>(settings));
  // A server that never answers: the request must end on its own, well before the bound.
  const o::ExportResult result = export_once(io, *exporter, 60s);
  EXPECT_EQ(result.outcome, o::ExportOutcome::TimedOut);
  EXPECT_EQ(silent.stop().size(), 1u);
}

TEST(OtlpExporter, FailuresNeverShowHeaderValues) {
  asio::io_context io;
  // Nothing listens on this port, so the connection fails before any HTTP exchange and the outcome
  // is a transport error, not an HTTP one.
  auto exporter = o::OtlpExporter::create(
      io, settings_for("http://127.0.0.1:" + std::to_string(qor_testing::unused_local_port()) +
                       "/v1/metrics"));
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const o::ExportResult result = export_once(io, *exporter);
  // Both captures end before the first assertion, so that the text of a failing check reaches the
  // console instead of being swallowed.
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.outcome, o::ExportOutcome::TransportError);
  EXPECT_FALSE(result.message.empty());
  EXPECT_EQ(result.message.find(kSecret), std::string::npos);
  EXPECT_EQ(err, "");  // nothing is printed at all
  EXPECT_EQ(out, "");
}

TEST(OtlpExporter, QueuedExportsRunOneAtATimeAndCancelReachesEveryOne) {
  CollectorProcess silent({"--mode", "silent"});
  ASSERT_NE(silent.port(), 0);
  asio::io_context io;
  auto exporter = o::OtlpExporter::create(io, settings_for(silent.url()));
  std::vector<o::ExportOutcome> outcomes;
  // All three are handed over before the io_context runs, so two have to wait behind the first,
  // which this server never answers.
  for (int i = 0; i < 3; ++i) {
    exporter->export_request("", [&](const o::ExportResult& r) { outcomes.push_back(r.outcome); });
  }
  ASSERT_TRUE(run_until_received(io, silent, 1, 60s));
  io.restart();
  // Time in which a second transfer would start if exports overlapped. The count of one at the end
  // confirms that none did.
  io.run_for(200ms);
  EXPECT_TRUE(outcomes.empty());
  exporter->cancel_all();
  // The exporter is idle as soon as cancel_all() returns, although the three handlers have yet to
  // run.
  EXPECT_FALSE(exporter->busy());
  EXPECT_TRUE(outcomes.empty());  // handlers run from the io_context, never inside the call
  bool all = false;
  while (!all) {
    io.restart();
    io.run_for(20ms);
    all = outcomes.size() == 3;
  }
  // Every export, whether in flight or still queued, reports Cancelled through its own handler, so
  // a caller is not left waiting for a result.
  EXPECT_EQ(outcomes, std::vector<o::ExportOutcome>(3, o::ExportOutcome::Cancelled));
  EXPECT_EQ(silent.stop().size(), 1u);  // the queued two never started
}

// ---- TLS and proxies ------------------------------------------------------------------------------

TEST(OtlpExporterTls, ServerOfATrustedRootIsReachedOverTls13) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  CollectorProcess collector(pki.server_args());
  ASSERT_NE(collector.port(), 0);
  asio::io_context io;
  o::ExporterSettings settings = settings_for(collector.url("/v1/metrics", true));
  // The server's certificate comes from the test's own authority, so that root has to be added
  // explicitly. The next test leaves it out and expects the connection to fail.
  settings.extra_roots_pem_for_tests = pki.ca_pem();
  auto exporter = o::OtlpExporter::create(io, settings);
  const o::ExportResult result = export_once(io, *exporter);
  EXPECT_EQ(result.outcome, o::ExportOutcome::Success) << result.message;
  const auto requests = collector.stop();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].tls_version, "TLSv1.3");
}

TEST(OtlpExporterTls, PrivateAuthorityIsRefusedEvenWhenTheSystemTrustsIt) {
  TestPki pki;
  ASSERT_TRUE(pki.ok);
  // Paths and arguments are gathered in the parent and captured by reference, so the authority's
  // files belong to the parent's TestPki and exist for the whole run of the child.
  const std::string ca = pki.file("ca.pem");
  const std::string dir = pki.dir.path().string();
  const std::vector<std::string> args = pki.server_args();
  EXPECT_EQ(qor_testing::run_in_child(
                [&] {
                  CollectorProcess collector(args);
                  // The TLS library's default trust locations now name the private authority.
                  setenv("SSL_CERT_FILE", ca.c_str(), 1);
                  setenv("SSL_CERT_DIR", dir.c_str(), 1);
                  setenv("CURL_CA_BUNDLE", ca.c_str(), 1);
                  asio::io_context io;
                  auto exporter =
                      o::OtlpExporter::create(io, settings_for(collector.url("/v1/metrics", true)));
                  // The exporter is created and used after the variables are set, so they would
                  // take effect if the client looked at the default locations.
                  const o::ExportResult result = export_once(io, *exporter);
                  const auto requests = collector.stop();
                  if (result.outcome != o::ExportOutcome::TransportError) {
                    return "outcome " + std::to_string(static_cast<int>(result.outcome));
                  }
                  if (result.message.find(kSecret) != std::string::npos)
                    return std::string("secret");
                  // Refusal has to happen during the handshake: a request seen by the collector
                  // would mean that the secret header had already been sent.
                  return requests.empty() ? std::string() : std::string("the request got through");
                },
                180s),
            "");
}

TEST(OtlpExporter, ProxyReadFromTheEnvironmentCarriesTheRequest) {
  EXPECT_EQ(
      qor_testing::run_in_child(
          [] {
            CollectorProcess proxy({"--mode", "proxy"});
            setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
            unsetenv("no_proxy");
            unsetenv("NO_PROXY");
            // Nothing listens at the endpoint itself: only the proxy can answer.
            const std::string endpoint =
                "http://127.0.0.1:" + std::to_string(qor_testing::unused_local_port()) +
                "/v1/metrics";
            // Read where a session is created; the client gets the proxy from the settings.
            setenv("OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", endpoint.c_str(), 1);
            auto settings = o::exporter_settings_from_env();
            // Removed between reading the settings and creating the exporter, so a request that
            // still goes through the proxy proves that the address travelled in the settings.
            unsetenv("http_proxy");
            asio::io_context io;
            auto exporter =
                o::OtlpExporter::create(io, std::get<o::ExporterSettings>(std::move(settings)));
            const o::ExportResult result = export_once(io, *exporter);
            const auto requests = proxy.stop();
            if (result.outcome != o::ExportOutcome::Success) return "outcome " + result.message;
            if (requests.size() != 1) return std::string("proxy saw no request");
            // A plain HTTP request to a proxy names the complete URL in its request line, so the
            // target equals the whole endpoint and not just its path.
            return requests[0].target == endpoint ? std::string()
                                                  : "proxy target " + requests[0].target;
          },
          180s),
      "");
}

// The sessions' flush limit comes from the exporter's time-out in nanoseconds: a time-out the
// variable saturates at must not wrap into a short or negative limit.
TEST(OtlpSessionExporter, TimeoutBeyondNanosecondsIsTheLongestLimit) {
  auto& exporter = qor_sdk_telemetry::metrics_export::otlp_metrics_exporter();
  // Twenty nines do not fit in 64 bits. Even the largest 64-bit count of milliseconds would
  // overflow when multiplied by 1,000,000, as signed 64-bit nanoseconds end at about 9.2e12 ms.
  setenv("OTEL_EXPORTER_OTLP_TIMEOUT", "99999999999999999999", 1);
  EXPECT_EQ(exporter.timeout(exporter.settings_for_new_session()), std::chrono::nanoseconds::max());
  setenv("OTEL_EXPORTER_OTLP_TIMEOUT", "2500", 1);
  // An ordinary value converts exactly, 2500 ms being 2.5 s. It also shows that each new session
  // reads the variable afresh, since the value changed between the two calls.
  EXPECT_EQ(exporter.timeout(exporter.settings_for_new_session()), std::chrono::milliseconds(2500));
  // This test runs in the test process itself, so the variable is removed to keep it from later
  // tests and their child processes.
  unsetenv("OTEL_EXPORTER_OTLP_TIMEOUT");
}

}  // namespace
