// Session lifecycle on the telemetry thread: creation and the task's export, termination with
// the wait of the last live session, and tasks that end early or cannot finish.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "core/qor-sdk-telemetry/testing/session_support.h"

namespace {

using namespace telemetry_testing;
using qor_sdk_telemetry::updater::CallMetrics;

// 8-4-4-4-12 lower-case hex digits, version 4, variant bits 10.
bool is_random_uuid(const std::string& id) {
  // 32 digits and 4 dashes make 36. Checking the length first also keeps the fixed positions 14
  // and 19 below in range.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char ch = id[i];
    // One comparison rejects both mistakes: a dash among the digits and a digit where a dash
    // belongs.
    if (dash != (ch == '-')) return false;
    if (!dash && !((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  // Position 14 opens the third group and holds the version. Position 19 opens the fourth, where
  // the bits 10xx leave just 8, 9, a and b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// Leaked: the telemetry thread may still use it while the child exits.
ScriptedExporter& install(std::chrono::nanoseconds timeout = std::chrono::hours(1)) {
  // With the default time-out of an hour, a held flush is in practice never cut off, so a test
  // that holds one must release it before it joins a waiting thread.
  auto* exporter = new ScriptedExporter(timeout);
  me::install_metrics_exporter(exporter);
  return *exporter;
}

TEST(TelemetrySession, WithoutExportTheTaskOnlyWaitsForTheSignal) {
  // Live sessions, the latch and the installed exporter are shared by the whole process, so each
  // body runs in its own child and can check absolute counts such as 1 or 0.
  EXPECT_IN_CHILD([](Checks& c) {
    ScriptedExporter& exporter = install();
    auto session = open_session("model-a", false);
    c.expect(!session->exports_metrics(), "no usage writer without export");
    c.expect(live_sessions() == 1, "one live session");
    session->terminate();
    // The last terminate waits for the task, which ends as soon as it sees the signal.
    c.expect(session->task_state() == SessionLatch::kFinished,
             "task finished when terminate returns");
    c.expect(live_sessions() == 0 && latch_count() == 0, "nothing live or counted");
    c.expect(exporter.builds == 0, "an export is never built");
  });
}

TEST(TelemetrySession, ExportReceivesAttributesAndEveryPublishedCall) {
  EXPECT_IN_CHILD([](Checks& c) {
    ScriptedExporter& exporter = install();
    auto named = open_session("model-a", true, "my-session");
    auto first = open_session("model-b", true);
    auto second = open_session("model-b", true);
    c.expect(named->exports_metrics(), "export enabled gives a usage writer");
    CallMetrics call;
    call.calls = 1;
    call.sample_rate = 48000;
    call.block_size = 480;
    // How the 250 updates divide between collections depends on timing. Each carries one call, so
    // the test checks the sum and not the number of collections.
    for (int i = 0; i < 250; ++i) {
      call.start = std::chrono::steady_clock::now();
      named->update(call);
    }
    // Destroying a session that was not terminated ends it too. The first two resets need not wait
    // for their flushes, but the last one waits for every stopped task, so the exporter's counters
    // can be read without polling.
    named.reset();
    first.reset();
    second.reset();
    // The loop's first tick and the final flush together take every call exactly once.
    c.expect(exporter.calls_taken == 250, "calls taken: " + std::to_string(exporter.calls_taken));
    c.expect(exporter.flushes_done == 3, "one final flush per session");
    const auto built = exporter.built();
    c.expect(built.size() == 3, "one export per session");
    if (built.size() != 3) return;
    // Grouping by model id keeps the checks independent of the order in which the exports were
    // built.
    std::map<std::string, std::vector<std::string>> ids;
    for (const auto& b : built) {
      ids[b.model_id].push_back(b.session_id);
      c.expect(b.sdk_version == "0.25.1-c", "sdk.version " + b.sdk_version);
    }
    c.expect(ids["model-a"] == std::vector<std::string>{"my-session"}, "configured id kept");
    // The size is tested first so that a missing id fails the check instead of indexing past the
    // end.
    c.expect(ids["model-b"].size() == 2 && ids["model-b"][0] != ids["model-b"][1],
             "generated ids differ between sessions");
    for (const auto& id : ids["model-b"]) c.expect(is_random_uuid(id), "generated id " + id);
  });
}

TEST(TelemetrySession, FirstTickCollectsAtOnceAndTheSignalAbandonsTheLoop) {
  EXPECT_IN_CHILD([](Checks& c) {
    ScriptedExporter& exporter = install();
    OtelSettings settings;
    settings.enable = true;
    settings.export_interval = {3600, 0};
    auto created = TelemetrySession::create("model-a", settings);
    auto session = std::move(std::get<0>(created));
    // Terminating before the first tick could leave the final flush as the sole collection, so the
    // test waits for that tick to make the expected total 1 + 1 = 2.
    wait_until([&] { return exporter.collections == 1; });
    session->terminate();
    // An hour-long interval: only the first tick and the final flush collected.
    c.expect(exporter.collections == 2, "collections " + std::to_string(exporter.collections));
    c.expect(exporter.flushes_done == 1, "final flush ran");
  });
}

TEST(TelemetrySession, SettingsComeFromTheEnvironmentWhenNoneAreGiven) {
  EXPECT_IN_CHILD([](Checks& c) {
    install();
    // The last argument makes setenv overwrite a value inherited from the parent process. Both
    // variables must be set before create, which reads them.
    setenv("QOR_SDK_OTEL_ENABLE", "1", 1);
    setenv("QOR_SDK_OTEL_SNR_SPEECH_THRESHOLD", "-20", 1);
    auto created = TelemetrySession::create("model-a", std::nullopt);
    auto& session = std::get<0>(created);
    c.expect(session->exports_metrics(), "enabled by the environment");
    c.expect(session->settings().snr_speech_threshold ==
                 qor_sdk_telemetry::settings::snr_threshold_from_db(-20.0f),
             "threshold from the environment");
    c.expect(session->model_id() == "model-a", "model id copied");
    // The first session is still alive here, so a result cached from its creation would show up as
    // an enabled second session.
    setenv("QOR_SDK_OTEL_ENABLE", "0", 1);
    auto plain = TelemetrySession::create("model-b", std::nullopt);
    c.expect(!std::get<0>(plain)->exports_metrics(), "read afresh at each creation");
  });
}

TEST(TelemetrySession, RefusedExportLivesAndTerminatesWithoutExporting) {
  EXPECT_IN_CHILD([](Checks& c) {
    ScriptedExporter& exporter = install();
    // The scripted exporter picks its behaviour from the model id: this one is refused an export,
    // while "hangs", "throws" and "blocks" are used further down.
    auto session = open_session("refused", true);
    CallMetrics call;
    call.start = std::chrono::steady_clock::now();
    call.calls = 1;
    // Publishing must stay harmless although no export will ever collect the call.
    session->update(call);
    session->terminate();
    c.expect(exporter.builds == 1 && exporter.collections == 0, "nothing collected");
    c.expect(session->task_state() == SessionLatch::kFinished, "task finished");
  });
}

TEST(TelemetrySession, TerminatingTwiceCountsOnce) {
  EXPECT_IN_CHILD([](Checks& c) {
    install();
    // Two sessions are needed to expose a double count: if the second terminate of a also counted,
    // the number of live sessions would fall to 0 while b is still running.
    auto a = open_session("model-a", false);
    auto b = open_session("model-b", false);
    a->terminate();
    a->terminate();
    c.expect(live_sessions() == 1, "second terminate changes nothing");
    a.reset();  // destroying after terminate only releases memory
    c.expect(live_sessions() == 1, "destroy after terminate changes nothing");
    b->terminate();
    c.expect(live_sessions() == 0, "last session ended");
    c.expect(b->task_state() == SessionLatch::kFinished, "last terminate waited");
  });
}

TEST(TelemetrySession, LastTerminateWaitsForEveryStoppedTask) {
  EXPECT_IN_CHILD([](Checks& c) {
    ScriptedExporter& exporter = install();
    auto a = open_session("hangs", true);
    auto b = open_session("model-b", false);
    a->terminate();  // not the last: returns while its flush cannot end
    c.expect(live_sessions() == 1, "one live session left");
    // The terminate above did not wait, so the flush starts at some later moment on the telemetry
    // thread and has to be polled for.
    wait_until([&] { return exporter.flushes_started == 1; });
    c.expect(a->task_state() == SessionLatch::kStopCounted, "first task still flushing");
    // The latch counts stopped tasks that have not finished. b is live but not stopped, so it adds
    // nothing yet.
    c.expect(latch_count() == 1, "first task counted");

    std::atomic<bool> returned{false};
    std::thread last([&] {
      b->terminate();
      returned = true;
    });
    // Once the thread is known to be inside the wait, the check of returned proves that it blocks,
    // not merely that it has not started.
    wait_until([] { return latch_waiters() == 1; });
    c.expect(!returned, "last terminate waits while a stopped task flushes");
    // This must come before the join, since the joined thread is waiting for this very flush.
    exporter.release_flushes();
    last.join();
    c.expect(a->task_state() == SessionLatch::kFinished, "first task had finished");
    c.expect(b->task_state() == SessionLatch::kFinished, "second task had finished");
    c.expect(exporter.flushes_done == 1 && latch_count() == 0, "flush completed, latch empty");
  });
}

// stop() ends a session as terminate() does but hands the wait of the last one to the caller,
// who may make it in slices (a host binding that must answer an interrupt meanwhile).
TEST(TelemetrySession, StopLeavesTheWaitToTheCallerWhoMayMakeItInSlices) {
  EXPECT_IN_CHILD([](Checks& c) {
    using qor_sdk_telemetry::thread::wait_for_final_exports;
    using Clock = std::chrono::steady_clock;
    ScriptedExporter& exporter = install();
    auto a = open_session("hangs", true);
    auto b = open_session("model-b", false);
    c.expect(!a->stop(), "not the last live session: no wait owed");
    c.expect(!a->stop(), "stopping again does nothing");
    wait_until([&] { return exporter.flushes_started == 1; });
    c.expect(b->stop(), "the last live session: the wait is owed");
    // The count may be 2 or 1 here, depending on whether b's task has already seen its signal and
    // finished, so the check asks for at least 1.
    c.expect(live_sessions() == 0 && latch_count() >= 1, "a stopped task still flushing");
    c.expect(!wait_for_final_exports(Clock::now() + std::chrono::milliseconds(20)),
             "a slice runs out while a stopped task flushes");
    c.expect(a->task_state() == SessionLatch::kStopCounted, "the flush goes on");
    exporter.release_flushes();
    while (!wait_for_final_exports(Clock::now() + std::chrono::milliseconds(20))) {
    }
    c.expect(a->task_state() == SessionLatch::kFinished && latch_count() == 0,
             "the wait is over once the flush finished");
    // The deadline has passed by the time it is looked at, yet the result is true: an empty latch
    // counts before an expired slice.
    c.expect(wait_for_final_exports(Clock::now()), "nothing left: over at once");
    b->terminate();  // stopped already: nothing more
    a.reset();
    c.expect(live_sessions() == 0, "destroying after stop changes nothing");
  });
}

TEST(TelemetrySession, SlicedWaitKeepsTheBoundOfATaskThatCannotFinish) {
  EXPECT_IN_CHILD([](Checks& c) {
    using qor_sdk_telemetry::thread::wait_for_final_exports;
    using Clock = std::chrono::steady_clock;
    // The wait has to outlast the exporter's time-out so that a cut flush can still finish. A
    // short time-out therefore keeps this test short.
    ScriptedExporter& exporter = install(std::chrono::milliseconds(10));
    auto session = open_session("blocks", true);
    wait_until([&] { return exporter.threads_blocked == 1; });
    c.expect(session->stop(), "the last live session");
    // Each slice brings a new deadline, so the overall bound must carry over between calls; if it
    // restarted each time, this loop would not end. True means that the wait is over, not that the
    // task finished, as the next check shows.
    while (!wait_for_final_exports(Clock::now() + std::chrono::milliseconds(20))) {
    }
    c.expect(session->task_state() == SessionLatch::kStopCounted,
             "the slices gave up at the bound although the task cannot run");
    exporter.release_thread();
    // Nobody waits for this task any more, so the test polls until it has finished before the
    // session is destroyed.
    wait_until([&] { return session->task_state() == SessionLatch::kFinished; });
  });
}

TEST(TelemetrySession, SessionCreatedDuringTheWaitDoesNotExtendIt) {
  EXPECT_IN_CHILD([](Checks& c) {
    ScriptedExporter& exporter = install();
    auto a = open_session("hangs", true);
    std::thread last([&] { a->terminate(); });
    // The new session must be created after the wait has begun, otherwise a would not be the last
    // live session and its terminate would not wait.
    wait_until([] { return latch_waiters() == 1; });
    auto late = open_session("model-c", false);
    c.expect(live_sessions() == 1, "the new session is live");
    exporter.release_flushes();
    last.join();
    // The late session was never stopped, so the latch did not count it and the earlier wait could
    // end while it runs.
    c.expect(late->task_state() == SessionLatch::kRunning,
             "the wait ended without the new session");
    late->terminate();
    c.expect(late->task_state() == SessionLatch::kFinished && live_sessions() == 0,
             "the new session ends on its own terminate");
  });
}

TEST(TelemetrySession, TaskThatEndedEarlyIsNotWaitedFor) {
  EXPECT_IN_CHILD([](Checks& c) {
    ScriptedExporter& exporter = install();
    auto faulted = open_session("throws", true);
    // The task is gone but its session still counts as live, so the terminate of the other session
    // below is not the last and returns at once.
    wait_until([&] { return faulted->task_state() == SessionLatch::kFinished; });
    auto flushing = open_session("hangs", true);
    flushing->terminate();
    wait_until([&] { return exporter.flushes_started == 1; });
    std::atomic<bool> returned{false};
    std::thread last([&] {
      faulted->terminate();  // the last live session; its own task is gone
      returned = true;
    });
    wait_until([] { return latch_waiters() == 1; });
    // Two sessions are stopped but the count is 1. An ended task could never take itself off the
    // latch, so counting it would hold the waiter up to its bound.
    c.expect(latch_count() == 1, "the ended task is not counted");
    c.expect(!returned, "waits for the other stopped task");
    exporter.release_flushes();
    last.join();
    c.expect(flushing->task_state() == SessionLatch::kFinished, "the other task finished");
  });
}

// The whole final flush (a cut batch sent again and a fresh one) shares one time-out: the last
// terminate waits for the cut, no earlier and not a second time-out longer.
TEST(TelemetrySession, FinalFlushIsCutOffAtTheExporterTimeout) {
  EXPECT_IN_CHILD([](Checks& c) {
    constexpr auto kTimeout = std::chrono::seconds(1);
    ScriptedExporter& exporter = install(kTimeout);
    auto session = open_session("hangs", true);
    // The clock starts before the flush does, so a flush that gets its full time-out cannot
    // measure as less. The upper limit leaves nearly a second for scheduling delays.
    const auto start = std::chrono::steady_clock::now();
    session->terminate();  // the flush never completes on its own
    const auto took = std::chrono::steady_clock::now() - start;
    c.expect(session->task_state() == SessionLatch::kFinished, "the task finished");
    c.expect(took >= kTimeout && took < 2 * kTimeout, "cut off at one time-out");
    c.expect(exporter.flushes_started == 1 && exporter.flushes_done == 0, "flush cut off");
    c.expect(latch_count() == 0, "latch empty");
  });
}

TEST(TelemetrySession, LastTerminateGivesUpOnATaskWhoseThreadIsStuck) {
  EXPECT_IN_CHILD([](Checks& c) {
    ScriptedExporter& exporter = install(std::chrono::milliseconds(10));
    auto session = open_session("blocks", true);
    // The telemetry thread must be stuck before the session is stopped, or the task might see the
    // signal and finish normally.
    wait_until([&] { return exporter.threads_blocked == 1; });
    session->terminate();  // returns after its bounded wait although the task cannot run
    c.expect(session->task_state() == SessionLatch::kStopCounted, "the task had not finished");
    exporter.release_thread();
    wait_until([&] { return session->task_state() == SessionLatch::kFinished; });
    // The waiter left long ago, but the finishing task still lowers the count, and must do so no
    // later than kFinished becomes visible, since this check does not poll.
    c.expect(latch_count() == 0, "the late finish is still accounted");
  });
}

}  // namespace
