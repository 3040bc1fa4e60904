// The process call allocates nothing and takes no lock, for every runner path, stream rate and
// block mode, with parameter changes, reset requests and metrics export inside the counted
// stretch.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

#include "core/qor-processor/tests/processor_core_support.h"
#include "qormodel/testing/model_files.h"
#include "tests/support/cpp/alloc_counter.h"

namespace {

using namespace core_testing;
using model_runner::RunnerKind;

// The tiny voice-activity network preset, written and decoded once; the description views
// the aligned bytes, which the returned reference keeps alive with it.
ProcessorCore::Model dfn_vad_model() {
  // Keeps the decoded description and the bytes it points into under one owner, so neither can
  // outlive the other.
  struct File {
    explicit File(const std::vector<std::uint8_t>& content) : bytes(content) {}
    qormodel_testing::AlignedBytes bytes;
    qormodel::container::ModelDescription description;
  };
  // Runs on the first call only; every later core shares this one decoded file instead of writing
  // the model again.
  static const std::shared_ptr<const File> file = [] {
    auto made = std::make_shared<File>(qormodel_testing::write_model("--preset dfn-vad-tiny"));
    // Decoding reads the member bytes, not the writer's temporary result, because the description
    // goes on referring to them after this returns.
    auto decoded = qormodel::container::deserialization::read_model_container(made->bytes.data(),
                                                                              made->bytes.size());
    if (!decoded.ok()) {
      ADD_FAILURE() << "the writer's file was not readable";
      std::abort();
    }
    made->description = std::move(decoded).value();
    return made;
  }();
  // The aliasing constructor yields a pointer to the description that shares ownership of the
  // whole File, so a core holding just the model also keeps the bytes.
  return ProcessorCore::Model(file, &file->description);
}

// `make` scripts the runner before building the core around it. The core keeps references to both
// arguments, so they must outlive it.
struct Subject {
  const char* name;
  std::function<std::unique_ptr<ProcessorCore>(ScriptedRunner&, RecordingOpener&)> make;
};

std::vector<Subject> subjects() {
  return {
      {"passthrough, fixed-parameter model",
       [](ScriptedRunner&, RecordingOpener& s) { return passthrough_core(fixed(), s); }},
      {"passthrough, enhancement model with frame delay and energy detector",
       [](ScriptedRunner&, RecordingOpener& s) {
         return passthrough_core(enhancement(stft(16000, 320, 320, 160), 2, md::VadConfig{}), s);
       }},
      {"enhancement with speech probability and smooth mixer",
       [](ScriptedRunner& r, RecordingOpener& s) {
         r.gain = 0.5f;
         // With a value set, the scripted frame call reports 0.8 for every frame; left empty, it
         // would report no probability.
         r.probability = 0.8f;
         return scripted_core(smoothing_model(), r, s);
       }},
      {"voice-activity model",
       [](ScriptedRunner& r, RecordingOpener& s) {
         r.kind = RunnerKind::Vad;
         // Seven frames high, seven low: k = 0 to 6 gives 0.9, 7 to 13 gives 0.1, 14 gives 0.9
         // again. Both sensitivities stored below, 0.5 and 0.6, lie between the two scores.
         r.vad_score = [](int k) { return (k / 7) % 2 == 0 ? 0.9f : 0.1f; };
         return take(ProcessorCore::create_with_runner(describe(vad_metadata(100'000'000)),
                                                       r.runner(), std::nullopt, s));
       }},
      {"voice-activity network from the runner factory",
       [](ScriptedRunner&, RecordingOpener& s) {
         return take(ProcessorCore::create(CoreRole::Vad, dfn_vad_model(), nullptr, s));
       }},
  };
}

TEST(ProcessorCoreRealtime, ProcessAllocatesNothingAndTakesNoLock) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "no allocation counting here";
  for (const Subject& subject : subjects()) {
    for (const std::uint32_t rate : {8000u, 16000u, 22050u, 44100u, 48000u, 96000u}) {
      // Ten milliseconds of samples, rounded down: 22050 Hz gives 220.
      const std::size_t hop = static_cast<std::size_t>(rate) / 100;
      struct Mode {
        std::size_t block;
        bool variable;
      };
      // Single samples, one hop and a full second per call, each with fixed and with variable
      // lengths.
      for (const Mode mode : {Mode{1, false}, Mode{hop, false}, Mode{rate, false}, Mode{1, true},
                              Mode{hop, true}, Mode{rate, true}}) {
        SCOPED_TRACE(testing::Message() << subject.name << ", " << rate << " Hz, block "
                                        << mode.block << (mode.variable ? " variable" : " fixed"));
        // Declared before the core so that they are destroyed after it: the lent runner's
        // destructor still counts into `runner`, and the session's into `sessions.log`.
        ScriptedRunner runner;
        RecordingOpener sessions;  // exports: the clock read and the sums run too
        auto core = subject.make(runner, sessions);
        must_initialize(*core, rate, mode.block, mode.variable);

        // Every block length of the stretch, drawn before counting starts.
        std::mt19937 gen(rate);
        // Both ends are inclusive, so variable mode also draws empty blocks and full ones.
        std::uniform_int_distribution<std::size_t> pick(0, mode.block);
        std::vector<std::size_t> lengths;
        std::size_t total = 0;
        // Six hops plus two blocks: at 48000 Hz with fixed blocks of 480 that is 3840 samples, or
        // 8 calls.
        while (total < 6 * hop + 2 * mode.block) {
          const std::size_t n = mode.variable ? pick(gen) : mode.block;
          lengths.push_back(n);
          total += n;
        }
        std::vector<float> buffer = noise_signal(mode.block, rate);
        std::vector<float> wrong(mode.block + 1, 0.25f);  // a rejected call counts too
        const auto& shared = core->shared();
        const auto& energy = core->energy_vad_shared();
        const auto& vad = core->vad_shared();

        // Counting starts here, so the test's own vectors must already be filled.
        qor_testing::CountingScope scope;
        // The differing periods mix the changes: call 3 is bypassed, call 4 follows a reset
        // request, and call 10 combines a reset request with level 0.
        for (std::size_t i = 0; i < lengths.size(); ++i) {
          // Context writes land between calls, as they would from another thread.
          shared->bypass.store(i % 5 == 3);
          shared->enhancement_level.store(i % 4 == 2 ? 0.0f : 0.7f);
          if (i % 6 == 4) shared->reset_requested.store(true);
          if (energy) {
            // Switches once, halfway: with 8 calls the detector is off for 0 to 3 and on for 4 to
            // 7.
            energy->active.store(i >= lengths.size() / 2);
            if (i % 7 == 5) energy->reset_requested.store(true);
            energy->sensitivity.store(i % 3 == 0 ? 6.0f : 7.5f);
          }
          if (vad) vad->sensitivity.store(i % 3 == 0 ? 0.5f : 0.6f);
          const auto result = core->process(std::span<float>(buffer.data(), lengths[i]));
          if (!result.ok()) ADD_FAILURE() << "call " << i << " failed";
        }
        const bool rejected = !core->process(wrong).ok();
        // Taken before the expectations, so nothing they allocate can enter the counts.
        const auto counts = scope.counts();
        EXPECT_TRUE(rejected);
        EXPECT_EQ(counts.allocations, 0u);
        EXPECT_EQ(counts.frees, 0u);
        EXPECT_EQ(counts.locks, 0u);
        // Shows that publishing really ran inside the stretch. The session's counter keeps rising
        // after its 4096 slots wrap, so long runs of one-sample blocks still compare correctly.
        EXPECT_GE(sessions.log.published, lengths.size());
      }
    }
  }
}

}  // namespace
