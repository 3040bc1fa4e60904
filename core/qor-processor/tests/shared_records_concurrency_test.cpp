// Concurrent use of the shared records: context-like threads set and get every field while an
// audio loop refreshes its settings from them, consumes reset requests and publishes decisions.
// Built in the ThreadSanitizer tree, where any data race is a report.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/qor-dsp/src/energy_vad.h"
#include "core/qor-dsp/src/vad_processor.h"
#include "core/qor-processor/src/processor_shared.h"

namespace {

using qor_dsp::processors::vad::EnergyVad;
using qor_dsp::processors::vad::VadShared;
using qor_processor::ProcessorShared;

TEST(SharedRecordsConcurrencyTest, SetAndGetWhileTheAudioLoopReads) {
  constexpr int kHops = 400;
  auto processor = std::make_shared<ProcessorShared>(480, 1.0f);
  auto energy = std::make_unique<EnergyVad>(std::nullopt, 48000, 480);
  energy->configure(48000, 480);
  auto model = std::make_unique<qor_dsp::processors::vad::VadProcessor>(
      qor_dsp::processors::vad::make_model_decision({0.5f, {}, {0, 100'000'000}}, 48000, 480));
  // The contexts work through these counted references alone. The detector and the model
  // themselves are used by the audio thread only while it runs, which is what lets configure be
  // called in the middle of the run.
  auto energy_shared = energy->shared();
  auto model_shared = std::get<std::shared_ptr<VadShared>>(model->shared());

  std::vector<float> hop(480);
  for (size_t i = 0; i < hop.size(); ++i) hop[i] = 0.5f * std::sin(0.13f * float(i));

  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::thread audio([&] {
    while (started.load() < 2) std::this_thread::yield();  // overlap with both contexts
    for (int k = 0; k < kHops; ++k) {
      const float level = processor->enhancement_level.load(std::memory_order_relaxed);
      const bool bypass = processor->bypass.load(std::memory_order_relaxed);
      processor->take_reset_request();
      energy->refresh_settings();
      energy->process_hop(hop);
      model->apply_settings(model_shared->speech_hold_duration.load(std::memory_order_relaxed),
                            model_shared->minimum_speech_duration.load(std::memory_order_relaxed),
                            model_shared->sensitivity.load(std::memory_order_relaxed));
      // The decision input depends on what the contexts write: the level last read, 1.0 at first
      // and then 0 to 0.9, or 0 while bypass is set.
      const float p = bypass ? 0.0f : level;
      const bool speech = model->decide(p);
      model_shared->speech_detected.store(speech, std::memory_order_relaxed);
      model_shared->raw_probability.store(p, std::memory_order_relaxed);
      // At hop 200 the stream changes to 16 kHz while the contexts keep writing. Configure and the
      // resize both happen between two process_hop calls, so the detector's hop of 160 and the
      // buffer agree at the next one.
      if (k == kHops / 2) energy->configure(16000, 160), hop.resize(160);
    }
    // This store ends both context loops; without it the joins below would never return.
    done.store(true);
  });

  // Two context threads, as two handles on different threads would be.
  auto context = [&](int seed) {
    auto p = processor;
    auto e = energy_shared;
    auto m = model_shared;
    uint64_t reads = 0;
    started.fetch_add(1);
    // The audio loop waits for the started count, not for a finished pass, so it could be done
    // before a context gets here. The i == 0 term still guarantees one full pass, which the final
    // check on reads depends on.
    for (int i = 0; i == 0 || !done.load(); ++i) {
      // x steps through 0.0 to 0.9, so the detector's sensitivity runs from 1.0 to 13.6 and its
      // hold from 0 to nine tenths of the maximum. Seeds 0 and 5 start the two threads half a
      // cycle apart.
      const float x = float((i + seed) % 10) / 10.0f;
      p->enhancement_level.store(x, std::memory_order_relaxed);
      p->bypass.store(i % 3 == 0, std::memory_order_relaxed);
      if (i % 7 == 0) p->reset_requested.store(true, std::memory_order_relaxed);
      e->sensitivity.store(1.0f + 14.0f * x, std::memory_order_relaxed);
      e->speech_hold_duration.store(x * e->max_speech_hold_duration.load(std::memory_order_relaxed),
                                    std::memory_order_relaxed);
      e->minimum_speech_duration.store(x, std::memory_order_relaxed);
      if (i % 5 == 0) e->reset_requested.store(true, std::memory_order_relaxed);
      e->active.store(true, std::memory_order_relaxed);
      m->sensitivity.store(x, std::memory_order_relaxed);
      m->speech_hold_duration.store(x * 0.3f, std::memory_order_relaxed);
      m->minimum_speech_duration.store(x * 0.1f, std::memory_order_relaxed);
      reads += e->speech_detected.load(std::memory_order_relaxed);
      reads += m->speech_detected.load(std::memory_order_relaxed);
      reads += m->raw_probability.load(std::memory_order_relaxed) > 0.5f;
      reads += p->audio_delay.load(std::memory_order_relaxed);
      std::this_thread::yield();
    }
    EXPECT_GE(reads, 480u);  // the delay of 480 samples was read at least once
  };
  std::thread first([&] { context(0); });
  std::thread second([&] { context(5); });
  audio.join();
  first.join();
  second.join();

  // Once the threads are done, the audio side still honours a pending request exactly once.
  processor->reset_requested.store(true);
  // Requests do not add up: a context may have left the flag set already, and one take still
  // clears it.
  EXPECT_TRUE(processor->take_reset_request());
  EXPECT_FALSE(processor->take_reset_request());
  // This is 300 hops of 10 ms. 480 samples at 48 kHz and 160 at 16 kHz last equally long, so the
  // change of rate leaves the maximum at 3 s.
  EXPECT_EQ(energy_shared->max_speech_hold_duration.load(), 3.0f);
  energy.reset();
  model.reset();
  // The contexts' local copies ended with their threads, and destroying the detector and the model
  // drops theirs, so only the variables here still count.
  EXPECT_EQ(energy_shared.use_count(), 1);
  EXPECT_EQ(model_shared.use_count(), 1);
}

}  // namespace
