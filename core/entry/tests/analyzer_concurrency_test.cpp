// An analysis on another thread while the collector runs: the two meet only in the window
// triple buffer and the reset flag, so ThreadSanitizer must find nothing, and every analysis
// either finds no full window yet (7) or scores a whole window.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "include/qor.h"
#include "tests/support/cpp/python_runner.h"

namespace {

TEST(AnalyzerConcurrency, AnalysisWhileTheCollectorBuffers) {
  qor_testing::ScratchDir dir("qor-analyzer-tsan");
  const std::string path = dir.file("model.bin");
  ASSERT_TRUE(qor_testing::run_python_script("tests/support/qormodel.py",
                                             {path, "--preset", "observability-unet-tiny"}));
  QorModel* model = nullptr;
  ASSERT_EQ(qor_model_create_from_file(&model, path.c_str()), 0);
  QorCollector* collector = nullptr;
  QorAnalyzer* analyzer = nullptr;
  ASSERT_EQ(qor_analyzer_pair_create(&collector, &analyzer, model), 0);
  qor_model_destroy(model);
  ASSERT_EQ(qor_collector_initialize(collector, 16000, 32, false), 0);

  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::vector<float> block(32);
    for (int i = 0; i < 3000; ++i) {
      for (size_t k = 0; k < block.size(); ++k)
        block[k] = std::sin(0.01f * static_cast<float>(i * 32 + k));
      if (qor_collector_buffer(collector, block.data(), block.size()) != 0) ADD_FAILURE() << i;
    }
    done.store(true);
  });
  int analysed = 0;
  int resets = 0;
  while (!done.load()) {
    QorAnalysisResult r;
    const int code = qor_analyzer_analyze_buffered(analyzer, &r);
    EXPECT_TRUE(code == 0 || code == 7) << code;
    if (code == 0) {
      ++analysed;
      EXPECT_FALSE(std::isnan(r.noise));
      if (analysed % 10 == 0 && resets < 5) {
        ++resets;
        ASSERT_EQ(qor_analyzer_reset(analyzer), 0);
      }
    }
  }
  audio.join();
  // The last reset may land after the audio thread's last block, leaving the window short. No
  // reset follows the join, so twice the 32 blocks of 32 samples a window needs (two model
  // hops each) fill it whatever the interleaving was.
  std::vector<float> block(32, 0.25f);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(qor_collector_buffer(collector, block.data(), block.size()), 0) << i;
  }
  QorAnalysisResult r;
  EXPECT_EQ(qor_analyzer_analyze_buffered(analyzer, &r), 0);
  qor_analyzer_destroy(analyzer);
  qor_collector_destroy(collector);
}

}  // namespace
