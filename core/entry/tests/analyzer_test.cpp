// Collector and analyzer entries on model files of both analysis networks. Scores are compared
// with tests/support/reference/collector_reference.py, written from the pair's description
// (noise, transform, newest window, network, combination) in double precision.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "include/qor.h"
#include "tests/support/cpp/python_runner.h"

namespace {

using qor_testing::ScratchDir;

// With the next constant this sizes a window: 64 hops of 16 samples are 1024 samples at 16 kHz.
// The tests count blocks by it, so both must change together with the presets.
constexpr int kFrames = 64;  // analysis frames of the tiny presets
constexpr int kHop = 16;     // their hop at 16 kHz

// Reinterprets a raw file as packed values in the machine's own byte order. The division rounds
// down, so trailing bytes too few for a whole T are dropped, and an empty file gives an empty
// vector; callers that index the result check its size first.
template <class T>
std::vector<T> read_values(const std::string& path) {
  auto bytes = qor_testing::read_file(path);
  std::vector<T> out(bytes.size() / sizeof(T));
  // Copying the bytes avoids reading them through a misaligned or wrongly typed pointer. The guard
  // matters because an empty vector may hand out a null pointer, which memcpy does not accept even
  // for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// The order is a contract with the reference files: values are compared by index, so a swapped
// field would be checked against another score's expectation.
std::vector<float> scores(const QorAnalysisResult& r) {
  return {r.risk_score, r.speaker_reverb,    r.speaker_loudness, r.interfering_speech,
          r.noise,      r.codec_degradation, r.packet_loss};
}

// Owns the handles of one test, so they are released even when a failed ASSERT returns early. A
// test that destroys a handle itself must set its field to null, or the destructor would destroy
// it a second time; null fields are accepted.
struct Pair {
  QorModel* model = nullptr;
  QorCollector* collector = nullptr;
  QorAnalyzer* analyzer = nullptr;
  ~Pair() {
    qor_collector_destroy(collector);
    qor_analyzer_destroy(analyzer);
    qor_model_destroy(model);
  }
};

class AnalyzerEntries : public testing::Test {
 protected:
  // Reference cases: (preset, hops). Written once for the suite.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("qor-analyzer");
    // Output files are numbered by the position of their preset and hop count: 0 has 70 hops, 1
    // has 64 and 2 has 100. Case 1 just fills a window, while cases 0 and 2 push the oldest 6 and
    // 36 hops out of it.
    ASSERT_TRUE(qor_testing::run_python_script(
        "tests/support/reference/collector_reference.py",
        {dir_->path().string(), "audio-insight-crnn-tiny", "70", "observability-unet-tiny", "64",
         "observability-unet-tiny", "100"}));
    ASSERT_TRUE(qor_testing::run_python_script("tests/support/qormodel.py",
                                               {dir_->file("dfn.bin"), "--preset", "dfn-tiny"}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string file(const std::string& name) { return dir_->file(name); }

  // ASSERT needs a function returning void, so the handles go out through p. A failure leaves only
  // this helper, and whatever was already created is still released by p.
  static void open(Pair& p, const std::string& model_file) {
    ASSERT_EQ(qor_model_create_from_file(&p.model, model_file.c_str()), 0);
    ASSERT_EQ(qor_analyzer_pair_create(&p.collector, &p.analyzer, p.model), 0);
  }

  // Sends whole blocks only; a remainder shorter than a block is left out. The block must not be
  // zero, or the loop would not advance.
  static void feed(Pair& p, const float* samples, std::size_t n, std::size_t block) {
    for (std::size_t at = 0; at + block <= n; at += block) {
      ASSERT_EQ(qor_collector_buffer(p.collector, samples + at, block), 0) << at;
    }
  }

  static void expect_reference(const QorAnalysisResult& r, int reference) {
    const auto expected = read_values<double>(file(std::to_string(reference) + ".expected.f64"));
    ASSERT_EQ(expected.size(), 7u);
    const auto got = scores(r);
    for (int i = 0; i < 7; ++i) {
      // The tolerance has an absolute and a relative part, since single-precision scores meet a
      // double-precision reference: an expected 0.5 allows 0.00015, and an expected 0 still allows
      // 0.0001.
      EXPECT_NEAR(got[i], expected[i], 1e-4 + 1e-4 * std::fabs(expected[i])) << "score " << i;
    }
  }

  static ScratchDir* dir_;
};

ScratchDir* AnalyzerEntries::dir_ = nullptr;

TEST_F(AnalyzerEntries, NullPointersAndModelsOfOtherKinds) {
  Pair p;
  ASSERT_EQ(qor_model_create_from_file(&p.model, file("0.model.bin").c_str()), 0);
  QorAnalysisResult r;
  EXPECT_EQ(qor_analyzer_pair_create(nullptr, &p.analyzer, p.model), 1);
  EXPECT_EQ(qor_analyzer_pair_create(&p.collector, nullptr, p.model), 1);
  EXPECT_EQ(qor_analyzer_pair_create(&p.collector, &p.analyzer, nullptr), 1);
  EXPECT_EQ(qor_collector_initialize(nullptr, 16000, 16, false), 1);
  float x = 0.0f;
  EXPECT_EQ(qor_collector_buffer(nullptr, &x, 1), 1);
  EXPECT_EQ(qor_analyzer_analyze_buffered(nullptr, &r), 1);
  EXPECT_EQ(qor_analyzer_reset(nullptr), 1);
  EXPECT_EQ(qor_analyzer_terminate_session(nullptr), 1);
  bool owed = false;
  EXPECT_EQ(qor_analyzer_terminate_session_nowait(nullptr, &owed), 1);
  qor_collector_destroy(nullptr);
  qor_analyzer_destroy(nullptr);
  ASSERT_EQ(qor_analyzer_pair_create(&p.collector, &p.analyzer, p.model), 0);
  // The collector is not initialised yet, but the answer is 1 and not 3: the null check comes
  // before the state check. The next call likewise gives 1 although there is no window to analyse.
  EXPECT_EQ(qor_collector_buffer(p.collector, nullptr, 1), 1);
  EXPECT_EQ(qor_analyzer_analyze_buffered(p.analyzer, nullptr), 1);
  EXPECT_EQ(qor_analyzer_terminate_session_nowait(p.analyzer, nullptr), 1);

  QorModel* dfn = nullptr;
  ASSERT_EQ(qor_model_create_from_file(&dfn, file("dfn.bin").c_str()), 0);
  // Recognisable non-null addresses that are only compared, so a failing create that cleared its
  // outputs would be noticed as well as one that set them.
  QorCollector* c = reinterpret_cast<QorCollector*>(&x);
  QorAnalyzer* a = reinterpret_cast<QorAnalyzer*>(&x);
  EXPECT_EQ(qor_analyzer_pair_create(&c, &a, dfn), 105);
  EXPECT_EQ(c, reinterpret_cast<QorCollector*>(&x));  // untouched on failure
  qor_model_destroy(dfn);
}

TEST_F(AnalyzerEntries, ScoresMatchTheReferenceOnTheNewestWindow) {
  for (int reference : {0, 1, 2}) {
    SCOPED_TRACE(reference);
    Pair p;
    open(p, file(std::to_string(reference) + ".model.bin"));
    const auto input = read_values<float>(file(std::to_string(reference) + ".input.f32"));
    // The model handle may go first: the pair keeps the loaded model.
    qor_model_destroy(p.model);
    // Keeps the destructor of p from destroying the model again.
    p.model = nullptr;
    ASSERT_EQ(qor_collector_initialize(p.collector, 16000, kHop, false), 0);
    feed(p, input.data(), input.size(), kHop);
    QorAnalysisResult r{};
    ASSERT_EQ(qor_analyzer_analyze_buffered(p.analyzer, &r), 0);
    expect_reference(r, reference);
  }
}

TEST_F(AnalyzerEntries, WindowLifecycleThroughTheEntries) {
  Pair p;
  open(p, file("1.model.bin"));
  const auto input = read_values<float>(file("1.input.f32"));  // exactly 64 hops
  QorAnalysisResult r;
  // A known pattern, so that the comparison after the loop shows whether a call answering 7 wrote
  // to the result.
  std::memset(&r, 0x7F, sizeof r);
  const QorAnalysisResult untouched = r;
  // Right after creation and right after initialisation: nothing to analyse.
  EXPECT_EQ(qor_analyzer_analyze_buffered(p.analyzer, &r), 7);
  EXPECT_EQ(qor_collector_buffer(p.collector, input.data(), kHop), 3);
  ASSERT_EQ(qor_collector_initialize(p.collector, 16000, kHop, false), 0);
  EXPECT_EQ(qor_analyzer_analyze_buffered(p.analyzer, &r), 7);

  // A wrong block length: 5, the samples untouched, nothing buffered.
  std::vector<float> block(input.begin(), input.begin() + 2 * kHop);
  const std::vector<float> copy = block;
  EXPECT_EQ(qor_collector_buffer(p.collector, block.data(), 2 * kHop), 5);
  EXPECT_EQ(qor_collector_buffer(p.collector, block.data(), kHop - 1), 5);
  EXPECT_EQ(block, copy);

  // 7 until F hops, then the newest F frames.
  for (int hop = 0; hop < kFrames - 1; ++hop) {
    // Also proves that refused blocks left nothing behind: 32 stray samples from the first one
    // would complete the window after 62 of these 63 hops, as 62 x 16 + 32 = 1024, and the answer
    // would turn to 0 early.
    ASSERT_EQ(qor_collector_buffer(p.collector, input.data() + hop * kHop, kHop), 0);
    ASSERT_EQ(qor_analyzer_analyze_buffered(p.analyzer, &r), 7) << hop;
  }
  EXPECT_EQ(std::memcmp(&r, &untouched, sizeof r), 0);
  ASSERT_EQ(qor_collector_buffer(p.collector, input.data() + (kFrames - 1) * kHop, kHop), 0);
  ASSERT_EQ(qor_analyzer_analyze_buffered(p.analyzer, &r), 0);
  expect_reference(r, 1);

  // Without new audio the same window is analysed again.
  QorAnalysisResult again;
  ASSERT_EQ(qor_analyzer_analyze_buffered(p.analyzer, &again), 0);
  // Compared without a tolerance: the repeated analysis must give the very same floats.
  EXPECT_EQ(scores(again), scores(r));

  // A reset: the silent window until the next block, then 7 until F hops again.
  ASSERT_EQ(qor_analyzer_reset(p.analyzer), 0);
  QorAnalysisResult silent;
  ASSERT_EQ(qor_analyzer_analyze_buffered(p.analyzer, &silent), 0);
  const auto expected_silent = read_values<double>(file("1.silent.f64"));
  ASSERT_EQ(expected_silent.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_NEAR(scores(silent)[i], expected_silent[i], 1e-4) << i;
  ASSERT_EQ(qor_collector_buffer(p.collector, input.data(), kHop), 0);
  EXPECT_EQ(qor_analyzer_analyze_buffered(p.analyzer, &r), 7);
  // The block after the reset counts as the first hop, so the remaining 63 complete the window.
  feed(p, input.data() + kHop, input.size() - kHop, kHop);
  ASSERT_EQ(qor_analyzer_analyze_buffered(p.analyzer, &r), 0);
  expect_reference(r, 1);  // the noise restarts with the window

  EXPECT_EQ(qor_analyzer_terminate_session(p.analyzer), 0);
  EXPECT_EQ(qor_analyzer_terminate_session(p.analyzer), 0);
  // Starts as true so that the check below proves the call wrote false.
  bool owed = true;
  EXPECT_EQ(qor_analyzer_terminate_session_nowait(p.analyzer, &owed), 0);
  EXPECT_FALSE(owed) << "an ended session owes no wait";
}

TEST_F(AnalyzerEntries, StreamRatesAndConfigurationFailures) {
  Pair p;
  open(p, file("0.model.bin"));
  EXPECT_EQ(qor_collector_initialize(p.collector, 7999, 16, false), 4);
  EXPECT_EQ(qor_collector_initialize(p.collector, 192001, 16, false), 4);
  EXPECT_EQ(qor_collector_initialize(p.collector, 16000, 0, false), 4);
  float x[48] = {};
  // The refused initialisations leave the collector uninitialised.
  EXPECT_EQ(qor_collector_buffer(p.collector, x, 16), 3);
  // At 48 kHz a hop is 48 samples: F blocks of 48 fill the window.
  ASSERT_EQ(qor_collector_initialize(p.collector, 48000, 48, false), 0);
  QorAnalysisResult r;
  for (int hop = 0; hop < kFrames - 1; ++hop)
    ASSERT_EQ(qor_collector_buffer(p.collector, x, 48), 0);
  EXPECT_EQ(qor_analyzer_analyze_buffered(p.analyzer, &r), 7);
  // The 64th block brings 3072 samples at 48 kHz, or 1024 at the model's rate, so resampling must
  // not delay the full window by a further block.
  ASSERT_EQ(qor_collector_buffer(p.collector, x, 48), 0);
  EXPECT_EQ(qor_analyzer_analyze_buffered(p.analyzer, &r), 0);
  // Reinitialising empties the window.
  ASSERT_EQ(qor_collector_initialize(p.collector, 16000, 20, true), 0);
  EXPECT_EQ(qor_analyzer_analyze_buffered(p.analyzer, &r), 7);
  // With variable blocks the configured 20 is an upper limit: 21 is refused, while 5 is accepted.
  EXPECT_EQ(qor_collector_buffer(p.collector, x, 21), 5);
  EXPECT_EQ(qor_collector_buffer(p.collector, x, 5), 0);
}

TEST_F(AnalyzerEntries, EitherHandleMayGoFirst) {
  const auto input = read_values<float>(file("0.input.f32"));
  // Both orders need a branch of their own, because the destructor of Pair takes the collector
  // first.
  for (bool collector_first : {true, false}) {
    Pair p;
    open(p, file("0.model.bin"));
    ASSERT_EQ(qor_collector_initialize(p.collector, 16000, kHop, false), 0);
    feed(p, input.data(), input.size(), kHop);
    QorAnalysisResult r;
    if (collector_first) {
      qor_collector_destroy(p.collector);
      p.collector = nullptr;
      // The last published window outlives the collector.
      ASSERT_EQ(qor_analyzer_analyze_buffered(p.analyzer, &r), 0);
      expect_reference(r, 0);
    } else {
      qor_analyzer_destroy(p.analyzer);
      p.analyzer = nullptr;
      // Buffering must still succeed with no analyzer left to read the window.
      ASSERT_EQ(qor_collector_buffer(p.collector, input.data(), kHop), 0);
    }
  }
}

}  // namespace
