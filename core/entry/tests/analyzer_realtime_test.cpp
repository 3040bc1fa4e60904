// The collector's buffer call runs on the audio thread: it allocates nothing and takes no lock,
// at the model's rate and at a resampled one, in fixed and variable blocks, with hops that
// publish windows and with a pending analyzer reset inside the counted stretch.

#include <gtest/gtest.h>

#include <vector>

#include "include/qor.h"
#include "tests/support/cpp/alloc_counter.h"
#include "tests/support/cpp/python_runner.h"

namespace {

TEST(CollectorRealtime, BufferAllocatesNothingAndTakesNoLock) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "no allocation counting here";
  qor_testing::ScratchDir dir("qor-collector-rt");
  for (const char* preset : {"audio-insight-crnn-tiny", "observability-unet-tiny"}) {
    SCOPED_TRACE(preset);
    const std::string path = dir.file(std::string(preset) + ".bin");
    ASSERT_TRUE(
        qor_testing::run_python_script("tests/support/qormodel.py", {path, "--preset", preset}));
    QorModel* model = nullptr;
    ASSERT_EQ(qor_model_create_from_file(&model, path.c_str()), 0);
    QorCollector* collector = nullptr;
    QorAnalyzer* analyzer = nullptr;
    ASSERT_EQ(qor_analyzer_pair_create(&collector, &analyzer, model), 0);

    struct Config {
      uint32_t rate;
      size_t block;
      bool variable;
    };
    for (const Config& config :
         {Config{16000, 16, false}, Config{48000, 100, false}, Config{44100, 64, true}}) {
      ASSERT_EQ(qor_collector_initialize(collector, config.rate, config.block, config.variable), 0);
      std::vector<float> block(config.block);
      for (size_t i = 0; i < block.size(); ++i) block[i] = 0.001f * static_cast<float>(i % 50);
      qor_testing::AllocCounts counts;
      {
        qor_testing::CountingScope scope;
        for (int i = 0; i < 400; ++i) {
          const size_t n = config.variable ? 1 + (i * 7) % config.block : config.block;
          if (qor_collector_buffer(collector, block.data(), n) != 0) ADD_FAILURE() << i;
          // A reset request is honoured by the next buffer call, on the audio thread.
          if (i == 120) qor_analyzer_reset(analyzer);
        }
        counts = scope.counts();
      }
      EXPECT_EQ(counts.allocations, 0u) << config.rate;
      EXPECT_EQ(counts.frees, 0u) << config.rate;
      EXPECT_EQ(counts.locks, 0u) << config.rate;
      QorAnalysisResult r;
      EXPECT_EQ(qor_analyzer_analyze_buffered(analyzer, &r), 0) << "windows were published";
    }
    qor_collector_destroy(collector);
    qor_analyzer_destroy(analyzer);
    qor_model_destroy(model);
  }
}

}  // namespace
