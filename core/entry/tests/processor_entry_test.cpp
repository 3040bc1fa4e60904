// Processor and VAD entries: which models they accept, initialisation, the block rules of the
// process calls, session termination, and the objects outliving their model handle.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/entry/tests/entry_support.h"

namespace {

using namespace entry_testing;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct KindCase {
  const char* preset;
  QorErrorCode processor;
  QorErrorCode vad;
};

class ModelKinds : public testing::TestWithParam<KindCase> {};

TEST_P(ModelKinds, EachFamilyAcceptsOnlyItsOwnModels) {
  const KindCase& c = GetParam();
  const ModelPtr model = load_model(c.preset);
  ASSERT_NE(model, nullptr);

  QorProcessor* const processor_sentinel = reinterpret_cast<QorProcessor*>(0x1);
  QorProcessor* processor = processor_sentinel;
  EXPECT_EQ(qor_processor_create(&processor, model.get(), nullptr), c.processor);
  if (c.processor == QOR_ERROR_SUCCESS) {
    EXPECT_NE(processor, processor_sentinel);
    qor_processor_destroy(processor);
  } else {
    EXPECT_EQ(processor, processor_sentinel);
  }

  QorVad* const vad_sentinel = reinterpret_cast<QorVad*>(0x1);
  QorVad* vad = vad_sentinel;
  EXPECT_EQ(qor_vad_create(&vad, model.get(), nullptr), c.vad);
  if (c.vad == QOR_ERROR_SUCCESS) {
    EXPECT_NE(vad, vad_sentinel);
    qor_vad_destroy(vad);
  } else {
    EXPECT_EQ(vad, vad_sentinel);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModelKinds,
    testing::Values(KindCase{"fixed", 0, 105}, KindCase{"enhancement-bare", 0, 105},
                    KindCase{"dfn-vad-tiny", 105, 0},
                    // A voice-activity model whose network no runner can drive.
                    KindCase{"vad", 105, 105}, KindCase{"analysis-full", 105, 105},
                    KindCase{"tse-full", 105, 105}, KindCase{"enrollment", 105, 105}),
    [](const testing::TestParamInfo<KindCase>& info) {
      std::string name = info.param.preset;
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

TEST(ProcessorEntries, NullPointersAreRefusedBeforeAnyOtherCheck) {
  const ModelPtr model = load_model("fixed");
  const ProcessorPtr processor = make_processor("fixed");  // never initialised
  const VadPtr vad = make_vad("dfn-vad-tiny");
  std::vector<float> audio(7, 0.5f);
  QorProcessor* processor_out = reinterpret_cast<QorProcessor*>(0x1);
  QorVad* vad_out = reinterpret_cast<QorVad*>(0x1);

  EXPECT_EQ(qor_processor_create(nullptr, model.get(), nullptr), 1);
  EXPECT_EQ(qor_processor_create(&processor_out, nullptr, nullptr), 1);
  EXPECT_EQ(qor_processor_initialize(nullptr, 0, 0, false), 1);  // invalid values too
  EXPECT_EQ(qor_processor_process(nullptr, audio.data(), audio.size()), 1);
  EXPECT_EQ(qor_processor_process(processor.get(), nullptr, 7), 1);  // not 3: pointers first
  EXPECT_EQ(qor_processor_terminate_session(nullptr), 1);
  EXPECT_EQ(qor_vad_create(nullptr, model.get(), nullptr), 1);
  EXPECT_EQ(qor_vad_create(&vad_out, nullptr, nullptr), 1);
  EXPECT_EQ(qor_vad_initialize(nullptr, 0, 0, true), 1);
  EXPECT_EQ(qor_vad_process(nullptr, audio.data(), audio.size()), 1);
  EXPECT_EQ(qor_vad_process(vad.get(), nullptr, 7), 1);
  EXPECT_EQ(qor_vad_terminate_session(nullptr), 1);
  bool owed = false;
  EXPECT_EQ(qor_processor_terminate_session_nowait(nullptr, &owed), 1);
  EXPECT_EQ(qor_processor_terminate_session_nowait(processor.get(), nullptr), 1);
  EXPECT_EQ(qor_vad_terminate_session_nowait(nullptr, &owed), 1);
  EXPECT_EQ(qor_vad_terminate_session_nowait(vad.get(), nullptr), 1);

  EXPECT_EQ(processor_out, reinterpret_cast<QorProcessor*>(0x1));
  EXPECT_EQ(vad_out, reinterpret_cast<QorVad*>(0x1));
  EXPECT_EQ(audio, std::vector<float>(7, 0.5f));
  // The refused calls changed nothing: both objects are still uninitialised.
  EXPECT_EQ(qor_processor_process(processor.get(), audio.data(), audio.size()), 3);
  EXPECT_EQ(qor_vad_process(vad.get(), audio.data(), audio.size()), 3);
}

TEST(ProcessorEntries, DestroyingNullHandlesDoesNothing) {
  qor_processor_destroy(nullptr);
  qor_vad_destroy(nullptr);
  qor_processor_context_destroy(nullptr);
  qor_energy_vad_context_destroy(nullptr);
  qor_vad_context_destroy(nullptr);
}

TEST(ProcessorEntries, ProcessBeforeInitialisationLeavesTheAudioAlone) {
  const ProcessorPtr processor = make_processor("fixed");
  const VadPtr vad = make_vad("dfn-vad-tiny");
  std::vector<float> audio(480, 0.25f);
  EXPECT_EQ(qor_processor_process(processor.get(), audio.data(), audio.size()), 3);
  EXPECT_EQ(qor_vad_process(vad.get(), audio.data(), audio.size()), 3);
  EXPECT_EQ(audio, std::vector<float>(480, 0.25f));
}

struct ConfigCase {
  std::uint32_t rate;
  std::size_t block;
};

TEST(ProcessorEntries, RefusedConfigurationsLeaveBothFamiliesUninitialised) {
  const ProcessorPtr processor = make_processor("fixed");
  const VadPtr vad = make_vad("dfn-vad-tiny");
  std::vector<float> audio(512, 0.1f);
  for (const ConfigCase c :
       {ConfigCase{7999, 512}, ConfigCase{192001, 512}, ConfigCase{0, 512}, ConfigCase{48000, 0}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, block " << c.block);
    // Each refusal follows a good configuration, which it must undo.
    ASSERT_EQ(qor_processor_initialize(processor.get(), 48000, 512, false), 0);
    ASSERT_EQ(qor_vad_initialize(vad.get(), 16000, 512, false), 0);
    EXPECT_EQ(qor_processor_initialize(processor.get(), c.rate, c.block, false), 4);
    EXPECT_EQ(qor_vad_initialize(vad.get(), c.rate, c.block, true), 4);
    EXPECT_EQ(qor_processor_process(processor.get(), audio.data(), audio.size()), 3);
    EXPECT_EQ(qor_vad_process(vad.get(), audio.data(), audio.size()), 3);
  }
  // Boundary rates are accepted and processing resumes.
  EXPECT_EQ(qor_processor_initialize(processor.get(), 8000, 512, false), 0);
  EXPECT_EQ(qor_vad_initialize(vad.get(), 192000, 512, false), 0);
  EXPECT_EQ(qor_processor_process(processor.get(), audio.data(), audio.size()), 0);
  EXPECT_EQ(qor_vad_process(vad.get(), audio.data(), audio.size()), 0);
}

#ifndef QOR_SANITIZED
// Run in a child: limits the address space to what the process uses now plus room for two
// buffers of `block` samples and some slack (less than a third buffer), then initialises the
// detector with that block. Ends the child with 0 when the entry answered 4 and the detector
// then answers 3.
[[noreturn]] void initialise_vad_with_room_for_two_blocks(QorVad* vad, std::size_t block) {
  const std::uint64_t block_bytes = block * sizeof(float);
  std::uint64_t pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%" SCNu64, &pages) != 1) std::_Exit(10);
  std::fclose(statm);
  const std::uint64_t limit = pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) +
                              2 * block_bytes + block_bytes * 3 / 4;
  rlimit as{};
  as.rlim_cur = as.rlim_max = limit;
  if (setrlimit(RLIMIT_AS, &as) != 0) std::_Exit(11);
  const QorErrorCode code = qor_vad_initialize(vad, 16000, block, false);
  std::vector<float> audio(160, 0.25f);
  const QorErrorCode process = qor_vad_process(vad, audio.data(), audio.size());
  std::_Exit(code == 4 && process == 3 ? 0 : 20 + code);
}
#endif

// The detector's copy buffer is as long as the caller's block. A child whose address space
// leaves room for the core's two rings of such a block, but not for the copy, shows that the
// failed allocation is answered with 4 (not a stop) and leaves the detector uninitialised.
TEST(ProcessorEntries, VadCopyBufferThatCannotBeAllocatedGivesFour) {
#ifdef QOR_SANITIZED
  GTEST_SKIP() << "the sanitizers reserve far more address space than the limit leaves";
#else
  const VadPtr vad = make_vad("dfn-vad-tiny");
  constexpr std::size_t kBlock = std::size_t{1} << 27;  // 512 MiB of samples
  EXPECT_EXIT(initialise_vad_with_room_for_two_blocks(vad.get(), kBlock),
              testing::ExitedWithCode(0), "");
  // The parent's detector, untouched by the child, initialises as usual.
  ASSERT_EQ(qor_vad_initialize(vad.get(), 16000, 160, false), 0);
#endif
}

TEST(ProcessorEntries, WrongBlockLengthZeroesTheProcessorsBlock) {
  const ProcessorPtr processor = make_processor("fixed");
  ASSERT_EQ(qor_processor_initialize(processor.get(), 48000, 512, false), 0);
  for (const std::size_t n :
       {std::size_t{0}, std::size_t{256}, std::size_t{511}, std::size_t{513}, std::size_t{600}}) {
    std::vector<float> audio(600, 0.5f);
    EXPECT_EQ(qor_processor_process(processor.get(), audio.data(), n), 5) << n;
    // Exactly the n samples passed are zeroed; the rest of the caller's memory is not touched.
    for (std::size_t i = 0; i < audio.size(); ++i) {
      ASSERT_EQ(audio[i], i < n ? 0.0f : 0.5f) << "n " << n << ", sample " << i;
    }
  }
}

TEST(ProcessorEntries, WrongBlockLengthNeverTouchesTheVadsCaller) {
  const VadPtr vad = make_vad("dfn-vad-tiny");
  ASSERT_EQ(qor_vad_initialize(vad.get(), 16000, 512, false), 0);
  const std::vector<float> original = tone(600, 0.5f, 440.0, 16000);
  for (const std::size_t n : {std::size_t{0}, std::size_t{256}, std::size_t{600}}) {
    std::vector<float> audio = original;
    EXPECT_EQ(qor_vad_process(vad.get(), audio.data(), n), 5) << n;
    EXPECT_EQ(audio, original) << n;
  }
  // A good block is judged and still left as it was.
  std::vector<float> audio = original;
  EXPECT_EQ(qor_vad_process(vad.get(), audio.data(), 512), 0);
  EXPECT_EQ(audio, original);
}

TEST(ProcessorEntries, VariableBlocksAcceptEveryLengthUpToTheBlockSize) {
  const ProcessorPtr processor = make_processor("fixed");
  const VadPtr vad = make_vad("dfn-vad-tiny");
  ASSERT_EQ(qor_processor_initialize(processor.get(), 48000, 480, true), 0);
  ASSERT_EQ(qor_vad_initialize(vad.get(), 16000, 64, true), 0);
  float sample = 0.75f;
  EXPECT_EQ(qor_processor_process(processor.get(), &sample, 0), 0);
  EXPECT_EQ(qor_vad_process(vad.get(), &sample, 0), 0);
  EXPECT_EQ(sample, 0.75f);  // n = 0 returns no samples
  std::vector<float> audio(481, 0.1f);
  EXPECT_EQ(qor_processor_process(processor.get(), audio.data(), 481), 5);
  EXPECT_EQ(qor_vad_process(vad.get(), audio.data(), 65), 5);
  EXPECT_EQ(qor_processor_process(processor.get(), audio.data(), 480), 0);
  EXPECT_EQ(qor_vad_process(vad.get(), audio.data(), 64), 0);
  EXPECT_EQ(qor_vad_process(vad.get(), audio.data(), 1), 0);
}

struct DelayCase {
  std::uint32_t rate;
  std::size_t block;
  bool variable;
  std::size_t delay;  // latency + N - H + F x H of the fixed-parameter model
};

class PassthroughOutput : public testing::TestWithParam<DelayCase> {};

// The fixed-parameter model's network passes every bin through, so the processor's output is
// its input delayed by exactly the delay its context reports.
TEST_P(PassthroughOutput, IsTheInputDelayedByTheReportedDelay) {
  const DelayCase c = GetParam();
  const ProcessorPtr processor = make_processor("fixed");
  ASSERT_EQ(qor_processor_initialize(processor.get(), c.rate, c.block, c.variable), 0);
  const ProcessorContextPtr context = processor_context(processor.get());
  std::size_t delay = 0;
  ASSERT_EQ(qor_processor_context_get_audio_delay(context.get(), &delay), 0);
  EXPECT_EQ(delay, c.delay);

  const std::vector<float> input = tone(c.rate / 5, 0.5f, 300.0, c.rate);
  std::vector<float> output = input;
  std::mt19937 gen(7);
  std::uniform_int_distribution<std::size_t> pick(0, c.block);
  std::size_t done = 0;  // samples processed
  while (output.size() - done >= c.block) {
    const std::size_t n = c.variable ? pick(gen) : c.block;
    ASSERT_EQ(qor_processor_process(processor.get(), output.data() + done, n), 0) << done;
    done += n;
  }
  ASSERT_GT(done, 2 * c.delay);
  for (std::size_t i = 0; i < done; ++i) {
    const float expected = i < c.delay ? 0.0f : input[i - c.delay];
    ASSERT_NEAR(output[i], expected, 1e-4f) << "sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PassthroughOutput,
                         testing::Values(DelayCase{48000, 480, false, 480},
                                         DelayCase{16000, 160, false, 160},
                                         DelayCase{44100, 512, false, 881},
                                         DelayCase{48000, 480, true, 959}));

TEST(ProcessorEntries, TerminatingTwiceSucceedsAndProcessingGoesOn) {
  const ProcessorPtr processor = make_processor("fixed");
  const VadPtr vad = make_vad("dfn-vad-tiny");
  ASSERT_EQ(qor_processor_initialize(processor.get(), 48000, 480, false), 0);
  ASSERT_EQ(qor_vad_initialize(vad.get(), 16000, 16, false), 0);
  EXPECT_EQ(qor_processor_terminate_session(processor.get()), 0);
  EXPECT_EQ(qor_processor_terminate_session(processor.get()), 0);
  EXPECT_EQ(qor_vad_terminate_session(vad.get()), 0);
  EXPECT_EQ(qor_vad_terminate_session(vad.get()), 0);
  std::vector<float> audio(480, 0.1f);
  EXPECT_EQ(qor_processor_process(processor.get(), audio.data(), 480), 0);
  EXPECT_EQ(qor_vad_process(vad.get(), audio.data(), 16), 0);
}

// Only the end of the last live session owes the wait, once; the caller makes it in slices.
TEST(ProcessorEntries, EndingWithoutWaitingOwesTheWaitOnlyForTheLastSession) {
  const ProcessorPtr processor = make_processor("fixed");
  const VadPtr vad = make_vad("dfn-vad-tiny");
  bool owed = true;
  EXPECT_EQ(qor_processor_terminate_session_nowait(processor.get(), &owed), 0);
  EXPECT_FALSE(owed) << "the detector's session is still live";
  EXPECT_EQ(qor_vad_terminate_session_nowait(vad.get(), &owed), 0);
  EXPECT_TRUE(owed) << "the last live session ended";
  while (!qor_telemetry_wait_final_exports(50)) {
  }
  EXPECT_TRUE(qor_telemetry_wait_final_exports(0)) << "nothing is left to wait for";
  EXPECT_EQ(qor_vad_terminate_session_nowait(vad.get(), &owed), 0);
  EXPECT_FALSE(owed) << "an ended session owes nothing";
  EXPECT_EQ(qor_vad_terminate_session(vad.get()), 0);
  std::vector<float> audio(480, 0.1f);
  ASSERT_EQ(qor_processor_initialize(processor.get(), 48000, 480, false), 0);
  EXPECT_EQ(qor_processor_process(processor.get(), audio.data(), 480), 0);
}

TEST(ProcessorEntries, ObjectsOutliveTheirModelHandle) {
  ModelPtr enhancement = load_model("fixed");
  ModelPtr voice = load_model("dfn-vad-tiny");
  QorProcessor* processor = nullptr;
  QorVad* vad = nullptr;
  ASSERT_EQ(qor_processor_create(&processor, enhancement.get(), nullptr), 0);
  ASSERT_EQ(qor_vad_create(&vad, voice.get(), nullptr), 0);
  const ProcessorPtr processor_owner(processor);
  const VadPtr vad_owner(vad);
  enhancement.reset();
  voice.reset();

  // The runners read weights from the mapped files, which must still be there.
  ASSERT_EQ(qor_processor_initialize(processor, 16000, 160, false), 0);
  ASSERT_EQ(qor_vad_initialize(vad, 16000, 160, false), 0);
  const VadContextPtr context = vad_context(vad);
  std::vector<float> audio = tone(160, 0.5f, 440.0, 16000);
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(qor_processor_process(processor, audio.data(), audio.size()), 0);
    ASSERT_EQ(qor_vad_process(vad, audio.data(), audio.size()), 0);
  }
  float probability = kNaN;
  ASSERT_EQ(qor_vad_context_get_raw_probability(context.get(), &probability), 0);
  EXPECT_GT(probability, 0.0f);
  EXPECT_LT(probability, 1.0f);
}

}  // namespace
