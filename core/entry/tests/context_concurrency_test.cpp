// Contexts used from other threads while the audio thread processes, and while the owner is
// destroyed. Run under ThreadSanitizer, which reports any access the shared records do not
// make safe; the assertions hold for every interleaving, so no result depends on scheduling.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/entry/tests/entry_support.h"

namespace {

using namespace entry_testing;

// Blocks pushed through each object by one run_audio call: 400 blocks of 160 samples at 16 kHz, or
// 4 s of signal.
constexpr int kBlocks = 400;
// Rounds per control thread. The first test calls tune four times a round, so up to 1600 times per
// thread; the second calls it once a round.
constexpr int kRounds = 400;

// Every context entry once per round, with values each setter accepts; counts failures.
void tune(QorProcessorContext* pc, QorEnergyVadContext* ec, QorVadContext* vc, int round,
          std::atomic<int>& failures) {
  // Relaxed order is enough because the count is read only after the threads are joined, and the
  // join makes their additions visible.
  auto check = [&](QorErrorCode code) {
    if (code != QOR_ERROR_SUCCESS) failures.fetch_add(1, std::memory_order_relaxed);
  };
  // Steps through 0.0, 0.1 ... 1.0 and wraps: round 25 gives 25 % 11 = 3, so 0.3. The calls below
  // scale it into the range of each parameter.
  const float share = static_cast<float>(round % 11) / 10.0f;
  float value = 0.0f;
  bool flag = false;
  std::size_t delay = 0;
  check(qor_processor_context_set_parameter(pc, QOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, share));
  check(qor_processor_context_set_parameter(pc, QOR_PROCESSOR_PARAMETER_BYPASS,
                                            round % 7 == 0 ? 1.0f : 0.0f));
  // The value read is not compared with share, because the other control thread may have stored
  // its own value in between.
  check(qor_processor_context_get_parameter(pc, QOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, &value));
  check(qor_processor_context_get_audio_delay(pc, &delay));
  // The three resets use different periods (50, 40 and 60 rounds), so they fall together only at
  // round 0 and at multiples of 600.
  if (round % 50 == 0) check(qor_processor_context_reset(pc));

  // Runs from 1 to 11, inside the energy detector's range of 1 to 15. A share of 0 passed unscaled
  // would be refused and counted.
  check(qor_energy_vad_context_set_parameter(ec, QOR_VAD_PARAMETER_SENSITIVITY,
                                             1.0f + 10.0f * share));
  // At most 0.1 s, below the maximum hold of both families at 16 kHz (3 s for the energy detector,
  // 0.3 s for the VAD).
  check(qor_energy_vad_context_set_parameter(ec, QOR_VAD_PARAMETER_SPEECH_HOLD_DURATION,
                                             0.1f * share));
  check(qor_energy_vad_context_set_parameter(ec, QOR_VAD_PARAMETER_MINIMUM_SPEECH_DURATION,
                                             0.05f * share));
  check(qor_energy_vad_context_get_parameter(ec, QOR_VAD_PARAMETER_SENSITIVITY, &value));
  check(qor_energy_vad_context_is_speech_detected(ec, &flag));
  check(qor_energy_vad_context_get_prediction_delay(ec, &delay));
  if (round % 40 == 0) check(qor_energy_vad_context_reset(ec));

  check(qor_vad_context_set_parameter(vc, QOR_VAD_PARAMETER_SENSITIVITY, share));
  check(qor_vad_context_set_parameter(vc, QOR_VAD_PARAMETER_SPEECH_HOLD_DURATION, 0.1f * share));
  check(
      qor_vad_context_set_parameter(vc, QOR_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, 0.05f * share));
  check(qor_vad_context_get_parameter(vc, QOR_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, &value));
  check(qor_vad_context_get_raw_probability(vc, &value));
  // Written as a negated range test so that NaN, which fails both comparisons, counts as a failure
  // too.
  if (!(value >= 0.0f && value <= 1.0f)) failures.fetch_add(1, std::memory_order_relaxed);
  check(qor_vad_context_is_speech_detected(vc, &flag));
  check(qor_vad_context_get_prediction_delay(vc, &delay));
  if (round % 60 == 0) check(qor_vad_context_reset(vc));
}

struct Objects {
  ProcessorPtr processor = make_processor("enhancement-bare");
  VadPtr vad = make_vad("dfn-vad-tiny");
};

// Counts failures instead of asserting, so the same loop serves as a thread body in the first test
// and as a plain call in the second.
void run_audio(QorProcessor* processor, QorVad* vad, std::atomic<int>& failures) {
  std::vector<float> signal = tone(160, 0.5f, 440.0, 16000);
  for (int i = 0; i < kBlocks; ++i) {
    // A fresh copy for each block, since the processor writes its output over the input. Blocks 0,
    // 3, 6 ... are silence, so the detectors meet both signal and silence.
    std::vector<float> block = i % 3 == 0 ? std::vector<float>(160, 0.0f) : signal;
    // The VAD goes first so that it hears the input, not the processor's output left in the same
    // buffer.
    if (qor_vad_process(vad, block.data(), block.size()) != 0) failures.fetch_add(1);
    if (qor_processor_process(processor, block.data(), block.size()) != 0) failures.fetch_add(1);
    for (const float x : block) {
      if (!std::isfinite(x)) {
        failures.fetch_add(1);
        // One bad sample is enough: a block adds at most one to the count here.
        break;
      }
    }
  }
}

TEST(ContextConcurrency, ContextsTuneAndReadWhileTheAudioThreadProcesses) {
  Objects o;
  // Both objects are initialised before a thread starts, with the block length that run_audio
  // uses.
  ASSERT_EQ(qor_processor_initialize(o.processor.get(), 16000, 160, false), 0);
  ASSERT_EQ(qor_vad_initialize(o.vad.get(), 16000, 160, false), 0);
  std::atomic<int> failures{0};

  // std::thread copies its arguments and an atomic cannot be copied, so the counter goes in
  // through std::ref.
  std::thread audio(run_audio, o.processor.get(), o.vad.get(), std::ref(failures));
  std::vector<std::thread> control;
  for (int t = 0; t < 2; ++t) {
    // t is captured by value because the loop changes it while the thread may already be running.
    control.emplace_back([&, t] {
      // Each thread makes and drops its own contexts while the audio thread runs.
      for (int round = 0; round < kRounds; ++round) {
        QorProcessorContext* pc = nullptr;
        QorEnergyVadContext* ec = nullptr;
        QorVadContext* vc = nullptr;
        // The chain stops at the first failed create, which leaves the later pointers null. The
        // destroy calls below run on both paths.
        if (qor_processor_context_create(&pc, o.processor.get()) != 0 ||
            qor_energy_vad_context_create(&ec, o.processor.get()) != 0 ||
            qor_vad_context_create(&vc, o.vad.get()) != 0) {
          failures.fetch_add(1);
        } else {
          // Consecutive numbers across rounds: round 10, k 2, t 1 gives 43. The second thread runs
          // one step ahead of the first, so the two tend to write different values.
          for (int k = 0; k < 4; ++k) tune(pc, ec, vc, round * 4 + k + t, failures);
        }
        qor_vad_context_destroy(vc);
        qor_energy_vad_context_destroy(ec);
        qor_processor_context_destroy(pc);
      }
    });
  }
  // All threads must end before the counter is read and before the locals they hold by reference
  // go away.
  audio.join();
  for (auto& thread : control) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ContextConcurrency, ContextsKeepWorkingWhileTheOwnerIsDestroyed) {
  Objects o;
  ASSERT_EQ(qor_processor_initialize(o.processor.get(), 16000, 160, false), 0);
  ASSERT_EQ(qor_vad_initialize(o.vad.get(), 16000, 160, false), 0);
  // Here both control threads share one set of contexts, unlike the test above, so setters,
  // getters and resets also meet on the same handle.
  const ProcessorContextPtr pc = processor_context(o.processor.get());
  const EnergyContextPtr ec = energy_context(o.processor.get());
  const VadContextPtr vc = vad_context(o.vad.get());
  std::atomic<int> failures{0};

  std::vector<std::thread> control;
  for (int t = 0; t < 2; ++t) {
    control.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round)
        tune(pc.get(), ec.get(), vc.get(), round + t, failures);
    });
  }
  // The owners process, then go, while the control threads keep using the contexts.
  run_audio(o.processor.get(), o.vad.get(), failures);
  // Processing has returned on this same thread, so the destruction races only with context calls,
  // which is the case under test.
  o.processor.reset();
  o.vad.reset();
  for (auto& thread : control) thread.join();
  EXPECT_EQ(failures.load(), 0);

  // With the threads joined nobody else writes, so an exact read-back can be expected. 0.75 is not
  // among the shares tune stores, so a stale value would show.
  ASSERT_EQ(qor_vad_context_set_parameter(vc.get(), QOR_VAD_PARAMETER_SENSITIVITY, 0.75f), 0);
  float value = 0.0f;
  ASSERT_EQ(qor_vad_context_get_parameter(vc.get(), QOR_VAD_PARAMETER_SENSITIVITY, &value), 0);
  EXPECT_EQ(value, 0.75f);
}

}  // namespace
