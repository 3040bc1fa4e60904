// The telemetry backend: its thread started by the first exporting session only, exactly once
// under a race, and never again after a failed start.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <barrier>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "core/qor-sdk-telemetry/testing/session_support.h"

namespace {

using namespace telemetry_testing;
namespace be = qor_sdk_telemetry::backend;

// Counts calls to either starter below, so a refused start counts too. Test bodies run in child
// processes, so each sees the count begin at zero.
std::atomic<int> g_starts{0};

// Really starts the thread, so a test can compare the number of starts with telemetry_threads().
bool counting_starter(void* (*routine)(void*), void* arg) {
  g_starts.fetch_add(1);
  return be::start_detached_thread(routine, arg);
}

bool refusing_starter(void* (*)(void*), void*) {
  g_starts.fetch_add(1);
  return false;
}

// The exporter is never deleted here; the child leaves through std::_Exit, which runs no
// destructors.
ScriptedExporter& install() {
  auto* exporter = new ScriptedExporter;
  me::install_metrics_exporter(exporter);
  return *exporter;
}

// True for ThreadSpawnFailed alone: a created session or a different error gives false.
bool creation_fails(std::string_view model_id) {
  OtelSettings exporting;
  exporting.enable = true;
  auto created = TelemetrySession::create(model_id, exporting);
  auto* error = std::get_if<be::TelemetryError>(&created);
  return error != nullptr && *error == be::TelemetryError::ThreadSpawnFailed;
}

TEST(TelemetryBackend, NoThreadBeforeTheFirstExportingSessionAndOneAfter) {
  EXPECT_IN_CHILD([](Checks& c) {
    install();
    c.expect(telemetry_threads() == 0, "no telemetry thread at start");
    c.expect(TelemetryBackend::current() == nullptr, "no backend built");
    auto quiet = open_session("model-q", false);
    c.expect(telemetry_threads() == 0, "a session without export starts no thread");
    // live_sessions() gives 0 while there is no backend, so a 1 here shows that the backend exists
    // although its thread does not.
    c.expect(live_sessions() == 1, "but is live");
    auto a = open_session("model-a", true);
    c.expect(telemetry_threads() == 1, "the first exporting session starts the thread");
    auto b = open_session("model-b", true);
    // All three sessions end before the next one opens, so the last check covers a thread that had
    // no session left.
    a.reset();
    b.reset();
    quiet.reset();
    auto d = open_session("model-d", true);
    c.expect(telemetry_threads() == 1, "later sessions reuse it, also after all ended");
  });
}

TEST(TelemetryBackend, RacingFirstSessionsStartOneThread) {
  EXPECT_IN_CHILD([](Checks& c) {
    install();
    // Must come before the first exporting session, since the start is attempted only once per
    // process.
    be::set_thread_starter(&counting_starter);
    constexpr int kThreads = 8;
    // Holds the threads until the eighth arrives, so that their first creations overlap.
    std::barrier start(kThreads);
    // Sized up front: each thread writes only its own slot, which needs no lock and no
    // reallocation.
    std::vector<std::unique_ptr<TelemetrySession>> sessions(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        sessions[i] = open_session("model-a", true);
      });
    }
    for (auto& t : threads) t.join();
    c.expect(g_starts == 1, "thread starts: " + std::to_string(g_starts));
    c.expect(telemetry_threads() == 1, "one telemetry thread");
    c.expect(live_sessions() == kThreads, "every session live");
    sessions.clear();
    c.expect(live_sessions() == 0, "every session ended");
  });
}

TEST(TelemetryBackend, FailedThreadStartFailsEveryCreationWithoutRetry) {
  EXPECT_IN_CHILD([](Checks& c) {
    install();
    be::set_thread_starter(&refusing_starter);
    c.expect(creation_fails("model-a"), "first creation fails");
    be::set_thread_starter(&counting_starter);  // a start would now succeed, but is not tried
    c.expect(creation_fails("model-b"), "second creation fails");
    c.expect(creation_fails("model-c"), "third creation fails");
    // The one start is the refused one. A retry for model-b would have gone through
    // counting_starter and made it 2.
    c.expect(g_starts == 1, "thread starts: " + std::to_string(g_starts));
    c.expect(telemetry_threads() == 0, "no telemetry thread");
    auto quiet = open_session("model-q", false);
    c.expect(quiet != nullptr && g_starts == 1, "a session without export needs no thread");
    c.expect(be::kBackendFailedResultCode == 7, "failure reported as the internal error");
    c.expect(
        be::describe(be::TelemetryError::ThreadSpawnFailed) == "Could not spawn telemetry thread",
        "failure text");
  });
}

TEST(TelemetryBackend, RuntimeThatCannotGetItsDescriptorsIsAFailedStart) {
#if defined(QOR_SANITIZED)
  // The sanitizers' own checks open descriptors too and misreport once none are left.
  GTEST_SKIP() << "needs a process whose checks work without descriptors";
#endif
  EXPECT_IN_CHILD([](Checks& c) {
    // Use up every descriptor the process may open: the runtime's event descriptors are
    // refused, as at an exhausted descriptor table.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Lowers the soft limit only. With just descriptors 0 to 2 open, the loop below opens 61 more
    // before it is refused.
    limit.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &limit);
    // The descriptors stay open on purpose, since closing one would give the runtime room again.
    // Any failure of open ends the loop, so errno is checked next.
    while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    c.expect(errno == EMFILE, "descriptor table full");
    install();
    be::set_thread_starter(&counting_starter);
    c.expect(creation_fails("model-a"), "first creation fails");
    c.expect(creation_fails("model-b"), "later creation fails");
    // The starter itself was called, yet creation reports the same error as for a refused thread.
    // telemetry_threads() would prove nothing here: opendir needs a descriptor too, and the
    // function gives 0 when it fails.
    c.expect(g_starts == 1, "started once, not retried");
  });
}

}  // namespace
