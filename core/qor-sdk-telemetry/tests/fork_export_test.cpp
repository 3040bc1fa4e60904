// fork() at random moments of live HTTPS exports: the child's sessions export and end
// promptly, the parent goes on exporting, and the fork itself is held up only briefly.
//
// Each round the parent opens four exporting sessions (a fresh handshake each), waits a random
// 0 to 10 ms, so that the fork lands in a handshake, a request or between them, and forks. The
// child opens a session of its own, publishes one call and ends it: the end waits for that
// session's final flush over a new TLS connection, which a lock left taken by the parent's
// thread would block. The collector (TLS, with the tests' private authority trusted through a
// test-only exporter) must see every child's session and the parent's sessions after the last
// fork. QOR_TEST_STRESS=1 runs many more rounds than the normal suite.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/qor-sdk-telemetry/testing/collector_process.h"
#include "core/qor-threads/src/jobs.h"
#include "core/qor-sdk-telemetry/testing/session_support.h"

namespace {

using namespace telemetry_testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qor_sdk_telemetry::updater::CallMetrics;

// How long a session's end may take when nothing is stuck: far below the stuck-task limit.
constexpr std::chrono::seconds kHealthyEnd{15};

int rounds() {
  const char* stress = std::getenv("QOR_TEST_STRESS");
  return stress != nullptr && std::string(stress) == "1" ? 100 : 8;
}

std::unique_ptr<TelemetrySession> exporting_session(const std::string& id) {
  OtelSettings settings;
  settings.enable = true;
  settings.session_id = id;
  settings.export_interval = {0, 20'000'000};  // 20 ms: a request in flight much of the time
  auto created = TelemetrySession::create("fork-model", settings);
  auto* session = std::get_if<std::unique_ptr<TelemetrySession>>(&created);
  return session != nullptr ? std::move(*session) : nullptr;
}

void publish_one_call(TelemetrySession& session) {
  CallMetrics call;
  call.start = Clock::now();
  call.calls = 1;
  call.sample_rate = 16000;
  call.block_size = 160;
  session.update(call);
}

// Reads what the collector has written so far: a collector whose output is not read stops
// answering once the pipe is full.
void drain(qor_testing::CollectorProcess& collector) {
  collector.wait_for_requests(std::numeric_limits<size_t>::max(), 2ms);
}

// Waits up to `limit` for `child`, reading the collector meanwhile; kills the child when it is
// still running then. Its exit status, -1 when it was killed.
int wait_for_child(pid_t child, qor_testing::CollectorProcess& collector,
                   std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) != child) {
    if (Clock::now() >= until) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    drain(collector);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends `sessions` (the last one waits for every final flush) while reading the collector;
// whether that took less than `limit`.
bool end_within(std::vector<std::unique_ptr<TelemetrySession>>& sessions,
                qor_testing::CollectorProcess& collector, std::chrono::seconds limit) {
  const auto start = Clock::now();
  std::thread ending([&] {
    for (auto& session : sessions) session->terminate();
  });
  while (sessions.back()->task_state() != SessionLatch::kFinished && Clock::now() - start < 90s) {
    drain(collector);
  }
  ending.join();
  return Clock::now() - start < limit;
}

bool saw_session(const std::vector<qor_testing::DecodedRequest>& requests, const std::string& id) {
  const std::string attribute = "session.id=string_value:" + id + ";";
  for (const auto& request : requests) {
    for (const auto& metric : request.metrics) {
      for (const auto& point : metric.points) {
        if (point.attributes.find(attribute) != std::string::npos) return true;
      }
    }
  }
  return false;
}

// One round in a fresh process, so that the TLS library starts cold and fills its caches (under
// its write locks) while the fork may land: the parent opens four exporting sessions, waits
// `delay`, forks, checks its child and ends its sessions, then exports once more.
std::string fork_round(const std::vector<std::string>& collector_args, const std::string& roots,
                       std::chrono::microseconds delay) {
  qor_testing::CollectorProcess collector(collector_args);
  if (collector.port() == 0) return "no collector";
  setenv("OTEL_EXPORTER_OTLP_ENDPOINT", collector.url("", true).c_str(), 1);
  // A child whose thread blocked for ever would end only at the stuck-task limit (the 30 s
  // time-out + 2 s); a healthy one ends within one round trip. 15 s tells the two apart on a
  // loaded machine.
  setenv("OTEL_EXPORTER_OTLP_TIMEOUT", "30000", 1);
  me::install_metrics_exporter(new TrustingOtlpExporter(roots));
  std::string problems;
  std::vector<std::unique_ptr<TelemetrySession>> own;
  for (int i = 0; i < 4; ++i) {
    own.push_back(exporting_session("parent-" + std::to_string(i)));
    if (own.back() == nullptr) return "no parent session";
    publish_one_call(*own.back());
  }
  std::this_thread::sleep_for(delay);
  const auto before = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    auto session = exporting_session("child");
    if (session == nullptr) std::_Exit(3);
    publish_one_call(*session);
    const auto start = Clock::now();
    session->terminate();  // this process's last session: waits for its final flush
    std::_Exit(Clock::now() - start < kHealthyEnd ? 0 : 4);
  }
  const auto fork_took = Clock::now() - before;
  if (child < 0) return "fork failed";
  const int status = wait_for_child(child, collector, 90s);
  if (status != 0) problems += "the child ended with " + std::to_string(status) + "\n";
  if (!end_within(own, collector, kHealthyEnd)) problems += "the parent's sessions ended late\n";
  std::vector<std::unique_ptr<TelemetrySession>> last;
  last.push_back(exporting_session("parent-after"));
  if (last.back() == nullptr) return problems + "no parent session after the fork";
  publish_one_call(*last.back());
  if (!end_within(last, collector, kHealthyEnd)) {
    problems += "the parent's last session ended late\n";
  }
  const auto requests = collector.stop();
  for (const char* id : {"child", "parent-0", "parent-3", "parent-after"}) {
    if (!saw_session(requests, id)) problems += std::string("nothing from ") + id + "\n";
  }
  // Held only while the telemetry thread finishes the handler it is in, and never beyond the
  // hold's own limit; the margin is for a loaded machine.
  if (fork_took > qor_threads::kForkHoldLimit + 5s) {
    problems +=
        "the fork took " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(fork_took).count()) +
        " ms\n";
  }
  return problems;
}

TEST(TelemetryFork, ForkAtRandomPointsOfHttpsExportsLeavesBothSidesExporting) {
  qor_testing::TestPki pki;
  ASSERT_TRUE(pki.ok);
  const std::vector<std::string> args = pki.server_args();
  const std::string roots = pki.ca_pem();
  std::mt19937 random(41);
  const int total = rounds();
  int failed = 0;
  for (int round = 0; round < total; ++round) {
    const std::chrono::microseconds delay(random() % 10'000);
    const std::string outcome =
        qor_testing::run_in_child([&] { return fork_round(args, roots, delay); }, 240s);
    if (!outcome.empty()) ++failed;
    EXPECT_EQ(outcome, "") << "round " << round << ", fork " << delay.count()
                           << " us after the sessions";
  }
  EXPECT_EQ(failed, 0) << "of " << total << " rounds";
}

}  // namespace
