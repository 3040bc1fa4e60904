// The processor core on the process's telemetry sessions: the export flag and settings reach
// the session, the process call publishes every successful call without allocating or
// locking, and a telemetry thread that cannot start refuses the core.

#include <gtest/gtest.h>

#include "core/qor-processor/tests/processor_core_support.h"
#include "core/qor-sdk-telemetry/src/backend.h"
#include "core/qor-sdk-telemetry/testing/session_support.h"
#include "tests/support/cpp/alloc_counter.h"

namespace {

using namespace core_testing;
using telemetry_testing::Checks;
using telemetry_testing::ScriptedExporter;

// Builds cores over one fixed model description and checks what reaches their telemetry sessions.
// The tests change state that the whole process shares (the installed exporter, environment
// variables, the thread starter and the backend's one stored start outcome), so each body runs
// through EXPECT_IN_CHILD and reports through the Checks object it is given. Within a body, that
// state is set before the first core is created, because creation is what reads it.
std::unique_ptr<ProcessorCore> core_with(const QorOtelConfig* config) {
  return take(ProcessorCore::create(CoreRole::Processor, describe(fixed(), "wired-model"), config));
}

TEST(ProcessorTelemetry, ExportingCorePublishesEveryCallWithoutAllocatingOrLocking) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "no allocation counting here";
  EXPECT_IN_CHILD([](Checks& c) {
    auto* exporter = new ScriptedExporter();  // leaked: the telemetry thread may outlive us
    qor_sdk_telemetry::metrics_export::install_metrics_exporter(exporter);
    const QorOtelConfig config{1, "wired", 0};
    auto core = core_with(&config);
    c.expect(core->session() != nullptr && core->session()->exports_metrics(), "session exports");
    must_initialize(*core, 48000, 480, false);
    std::vector<float> block = noise_signal(480);
    // One sample more than the 480 the core is initialized with, so each call with it must be
    // refused.
    std::vector<float> wrong(481, 0.1f);
    constexpr int kCalls = 500;
    qor_testing::AllocCounts counts;
    {
      // Counting covers the process calls alone: the core and both buffers exist already, and the
      // counts are copied out before the checks below build their message strings.
      qor_testing::CountingScope scope;
      for (int i = 0; i < kCalls; ++i) {
        if (!core->process(block).ok()) c.expect(false, "process failed");
        if (core->process(wrong).ok()) c.expect(false, "a wrong block length was accepted");
      }
      counts = scope.counts();
    }
    c.expect(counts.allocations == 0, "allocations " + std::to_string(counts.allocations));
    c.expect(counts.locks == 0, "locks " + std::to_string(counts.locks));
    core->terminate_session();  // the last live session: waits for the final flush
    // The loop makes 1000 calls, 500 of them refused, so a total of 500 shows both that no success
    // was lost and that no refusal was counted. The total is complete only after the session has
    // been terminated.
    c.expect(exporter->calls_taken == kCalls,
             "successful calls exported: " + std::to_string(exporter->calls_taken));
    const auto built = exporter->built();
    c.expect(
        built.size() == 1 && built[0].session_id == "wired" && built[0].model_id == "wired-model",
        "session attributes from the config and the model");
    core.reset();  // destroying after terminate does not wait again
  });
}

TEST(ProcessorTelemetry, SettingsWithoutConfigComeFromTheEnvironment) {
  EXPECT_IN_CHILD([](Checks& c) {
    setenv("QOR_SDK_OTEL_ENABLE", "1", 1);
    setenv("QOR_SDK_OTEL_SNR_SPEECH_THRESHOLD", "0", 1);
    auto from_env = core_with(nullptr);
    c.expect(from_env->session()->exports_metrics(), "environment enables export");
    // The variable is in decibels and the setting is a linear ratio: 0 dB is exactly 1, so
    // comparing floats with == holds.
    c.expect(from_env->session()->settings().snr_speech_threshold == 1.0f, "0 dB threshold");
    // The environment still enables export here, so the 0 flag has something to override. The 1500
    // milliseconds must arrive as 1 second plus 500,000,000 nanoseconds.
    const QorOtelConfig off{0, nullptr, 1500};
    auto configured = core_with(&off);
    c.expect(!configured->session()->exports_metrics(), "the config's flag wins");
    c.expect(configured->session()->settings().export_interval ==
                 qor_sdk_telemetry::settings::Duration{1, 500'000'000},
             "interval from the config");
  });
}

// Returning false tells the backend that the argument was not taken over, so the backend frees the
// start request itself.
bool refuse_thread(void* (*)(void*), void*) { return false; }

TEST(ProcessorTelemetry, TelemetryThreadThatCannotStartRefusesEveryExportingCore) {
  EXPECT_IN_CHILD([](Checks& c) {
    qor_sdk_telemetry::backend::set_thread_starter(&refuse_thread);
    const QorOtelConfig on{1, nullptr, 0};
    // The first round runs the starter and records the failure; later rounds are refused from that
    // record without another start.
    for (int i = 0; i < 3; ++i) {
      auto result = ProcessorCore::create(CoreRole::Processor, describe(fixed()), &on);
      auto* error = std::get_if<ProcessorError>(&result);
      c.expect(error != nullptr && *error == ProcessorError::Internal,
               "creation refused as internal");
    }
    // Without export a core needs no telemetry thread.
    const QorOtelConfig off{0, nullptr, 0};
    // Created after the failure is recorded in this same process, which shows that the record
    // blocks only exporting cores.
    auto quiet = ProcessorCore::create(CoreRole::Processor, describe(fixed()), &off);
    c.expect(std::holds_alternative<std::unique_ptr<ProcessorCore>>(quiet), "created");
  });
}

}  // namespace
