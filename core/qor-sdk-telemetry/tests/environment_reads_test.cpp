// The telemetry thread never reads the process environment, neither in our code nor inside
// the HTTP and TLS libraries: another thread may be changing it (setenv can move the table a
// reader walks). This executable replaces getenv and secure_getenv for the whole process,
// itself and the shared libraries alike, and notes every variable asked for on a thread named
// "qor-telemetry" while sessions export over plain HTTP and over TLS, with proxy settings in
// the environment.

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "core/qor-sdk-telemetry/testing/collector_process.h"
#include "core/qor-sdk-telemetry/testing/session_support.h"

extern char** environ;

namespace {

// Variables asked for on the telemetry thread, as fixed-size text (no allocation in here).
constexpr size_t kSlots = 64;
char g_names[kSlots][64];
std::atomic<size_t> g_telemetry_reads{0};
std::atomic<size_t> g_other_reads{0};

char* lookup(const char* name) {
  const size_t length = std::strlen(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
      return *entry + length + 1;
  }
  return nullptr;
}

char* noted_lookup(const char* name) {
  char thread[16] = {};
  pthread_getname_np(pthread_self(), thread, sizeof thread);
  if (std::strcmp(thread, "qor-telemetry") == 0) {
    const size_t slot = g_telemetry_reads.fetch_add(1);
    if (slot < kSlots) std::snprintf(g_names[slot], sizeof g_names[slot], "%s", name);
  } else {
    g_other_reads.fetch_add(1);
  }
  return lookup(name);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) char* getenv(const char* name) {
  return noted_lookup(name);
}
extern "C" __attribute__((visibility("default"))) char* secure_getenv(const char* name) {
  return noted_lookup(name);
}

namespace {

using namespace telemetry_testing;
using namespace std::chrono_literals;
using qor_sdk_telemetry::updater::CallMetrics;

std::string telemetry_reads() {
  std::string text;
  const size_t count = g_telemetry_reads.load();
  for (size_t i = 0; i < count && i < kSlots; ++i) text += std::string(g_names[i]) + " ";
  return text;
}

// Exports from two sessions until the collector has seen `requests` requests or refused
// `handshakes` handshakes, then ends them.
std::string export_a_while(qor_testing::CollectorProcess& collector, size_t requests,
                           size_t handshakes) {
  std::vector<std::unique_ptr<TelemetrySession>> sessions;
  for (int i = 0; i < 2; ++i) {
    OtelSettings settings;
    settings.enable = true;
    settings.export_interval = {0, 2'000'000};
    auto created = TelemetrySession::create("env-model", settings);
    auto* session = std::get_if<std::unique_ptr<TelemetrySession>>(&created);
    if (session == nullptr) return "no session\n";
    CallMetrics call;
    call.start = std::chrono::steady_clock::now();
    call.calls = 1;
    (*session)->update(call);
    sessions.push_back(std::move(*session));
  }
  const bool reached = handshakes > 0 ? collector.wait_for_refused_handshakes(handshakes, 60s)
                                      : collector.wait_for_requests(requests, 60s);
  for (auto& session : sessions) session->terminate();
  return reached ? "" : "the exports did not reach the collector\n";
}

TEST(TelemetryEnvironment, TheTelemetryThreadNeverReadsTheEnvironment) {
  qor_testing::TestPki pki;
  ASSERT_TRUE(pki.ok);
  const std::vector<std::string> tls_args = pki.server_args();
  const std::string outcome = qor_testing::run_in_child(
      [&] {
        std::string problems;
        // Proxy variables the HTTP library would look up at every request, bypassed for the
        // collector's address so that the requests still go straight to it.
        setenv("no_proxy", "127.0.0.1", 1);
        setenv("all_proxy", "http://127.0.0.1:9", 1);
        setenv("OTEL_EXPORTER_OTLP_HEADERS", "x-probe=1", 1);
        {
          qor_testing::CollectorProcess plain;
          setenv("OTEL_EXPORTER_OTLP_ENDPOINT", plain.url("").c_str(), 1);
          problems += export_a_while(plain, 10, 0);
          plain.stop();
        }
        {
          // TLS to a server the built-in roots refuse: the handshake, the roots and the
          // certificate check all run.
          qor_testing::CollectorProcess tls(tls_args);
          setenv("OTEL_EXPORTER_OTLP_ENDPOINT", tls.url("", true).c_str(), 1);
          problems += export_a_while(tls, 0, 2);
          tls.stop();
        }
        if (g_telemetry_reads.load() != 0) {
          problems += "the telemetry thread read " + telemetry_reads() + "\n";
        }
        // The replacement is in force: the sessions' creation read the settings through it.
        if (g_other_reads.load() == 0) problems += "no read was seen at all\n";
        return problems;
      },
      180s);
  EXPECT_EQ(outcome, "");
}

}  // namespace
