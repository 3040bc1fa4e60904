// Process-wide behaviour of telemetry sessions: the host-binding name they report, fork(),
// and the audio thread's publication into a live session.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/qor-sdk-telemetry/testing/session_support.h"
#include "include/qor.h"
#include "tests/support/cpp/alloc_counter.h"

namespace {

using namespace telemetry_testing;
using qor_sdk_telemetry::SdkKind;
using qor_sdk_telemetry::updater::CallMetrics;

ScriptedExporter& install() {
  auto* exporter = new ScriptedExporter();
  me::install_metrics_exporter(exporter);
  return *exporter;
}

TEST(TelemetryProcess, SessionsReportTheFirstAcceptedBindingId) {
  EXPECT_IN_CHILD([](Checks& c) {
    ScriptedExporter& exporter = install();
    qor_set_sdk_id(12);
    auto before = open_session("model-a", true);
    c.expect(before->sdk_kind() == SdkKind::C, "12 is ignored: id 0");
    qor_set_sdk_id(4);
    qor_set_sdk_id(7);
    auto after = open_session("model-b", true);
    c.expect(after->sdk_kind() == SdkKind::JavaScript, "4 then 7 keeps 4");
    before.reset();
    after.reset();
    for (const auto& built : exporter.built()) {
      const std::string expected = built.model_id == "model-a" ? "0.25.1-c" : "0.25.1-javascript";
      c.expect(built.sdk_version == expected, built.model_id + " reports " + built.sdk_version);
    }
    c.expect(exporter.built().size() == 2, "both sessions exported");
  });
}

// Waits up to `limit` for `child`; kills it when it is still running then.
bool exited_cleanly_within(pid_t child, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (std::chrono::steady_clock::now() >= until) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(TelemetryProcess, ForkedChildStartsAFreshBackendAndNeverWaitsForTheParent) {
  EXPECT_IN_CHILD([](Checks& c) {
    ScriptedExporter& exporter = install();
    auto inherited = open_session("model-a", true);  // live in the parent across the fork
    // The parent's task is past its export build, so the child inherits the exporter unlocked.
    wait_until([&] { return exporter.builds == 1 && exporter.collections >= 1; });
    const pid_t child = fork();
    if (child == 0) {
      // Only the forking thread exists here; the parent's telemetry thread does not.
      bool ok = telemetry_threads() == 0 && TelemetryBackend::current() == nullptr;
      auto own = open_session("model-b", true);
      ok = ok && telemetry_threads() == 1 && live_sessions() == 1;
      own->terminate();  // the last live session of this process: waits for its own task only
      ok = ok && own->task_state() == SessionLatch::kFinished;
      inherited->terminate();  // the parent's session: returns without waiting for anything
      inherited.reset();
      auto again = open_session("model-c", false);
      again.reset();
      std::_Exit(ok ? 0 : 1);
    }
    c.expect(child > 0, "fork");
    c.expect(exited_cleanly_within(child, std::chrono::seconds(60)),
             "the forked child finished its sessions");
    c.expect(live_sessions() == 1, "the parent's session is untouched");
    inherited->terminate();
    c.expect(inherited->task_state() == SessionLatch::kFinished, "the parent's wait still works");
    c.expect(exporter.flushes_done == 1, "the parent's session flushed once");
  });
}

// Exit holds the telemetry thread for good before the libraries' clean-up; a session ended by
// an exit handler that runs after that (here one registered before the first session) would
// otherwise wait for a final flush that can no longer run.
std::unique_ptr<TelemetrySession> g_ended_at_exit;

TEST(TelemetryProcess, SessionEndedDuringExitDoesNotWaitForTheHeldThread) {
  EXPECT_IN_CHILD([](Checks& c) {
    const pid_t child = fork();
    if (child == 0) {
      std::atexit([] { g_ended_at_exit.reset(); });
      ScriptedExporter& exporter = install();  // time-out 1 h: the flush may take that long
      g_ended_at_exit = open_session("hangs", true);
      wait_until([&] { return exporter.collections >= 1; });
      std::exit(0);
    }
    c.expect(child > 0, "fork");
    c.expect(exited_cleanly_within(child, std::chrono::seconds(20)), "the child exited at once");
  });
}

TEST(TelemetryProcess, PublishingFromTheAudioThreadAllocatesNothingAndTakesNoLock) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "no allocation counting here";
  EXPECT_IN_CHILD([](Checks& c) {
    ScriptedExporter& exporter = install();
    auto session = open_session("model-a", true);
    CallMetrics call;
    call.calls = 1;
    call.sample_rate = 48000;
    call.block_size = 480;
    constexpr int kCalls = 20000;
    qor_testing::AllocCounts counts;
    {
      qor_testing::CountingScope scope;
      for (int i = 0; i < kCalls; ++i) {
        call.start = std::chrono::steady_clock::now();
        session->update(call);
      }
      counts = scope.counts();
    }
    c.expect(counts.allocations == 0, "allocations " + std::to_string(counts.allocations));
    c.expect(counts.locks == 0, "locks " + std::to_string(counts.locks));
    session->terminate();
    c.expect(exporter.calls_taken == kCalls, "every call reached the export");
  });
}

}  // namespace
