// FileAnalyzer's windows and blocks on an analysis model file: window counts at the edges,
// buffers shorter than a block or a window (read in place only where whole blocks lie inside
// the caller's memory, which the AddressSanitizer tree checks), failures, and one object
// analysing two rates.

#include "sdk-wrapper/src/file_analyzer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sdk-wrapper/src/error.h"
#include "sdk-wrapper/src/model.h"
#include "tests/support/cpp/python_runner.h"

namespace qor_sdk_wrapper {
namespace {

std::string write_preset(const std::string& preset) {
  static qor_testing::ScratchDir dir("qor-file-analyzer");
  const std::string path = dir.file(preset + ".bin");
  EXPECT_TRUE(
      qor_testing::run_python_script("tests/support/qormodel.py", {path, "--preset", preset}));
  return path;
}

std::vector<float> signal(std::size_t n, float scale = 0.3f) {
  std::vector<float> x(n);
  std::uint32_t s = 7;
  for (auto& v : x) {
    s = s * 1664525u + 1013904223u;
    v = scale * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
  }
  return x;
}

bool same(const QorAnalysisResult& a, const QorAnalysisResult& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

struct StartsCase {
  uint64_t samples, window, step;
  std::vector<uint64_t> starts;
};

TEST(FileAnalyzerWindows, StartsAtTheEdges) {
  const uint64_t w = 80000, s = 16000;
  const std::vector<StartsCase> cases = {
      {0, w, w, {0}},              // empty: one window
      {100, w, w, {0}},            // shorter than one window
      {w, w, w, {0}},              // exactly one window
      {w + s - 1, w, s, {0}},      // one step short of a second window
      {w + s, w, s, {0, s}},       // a second window fits
      {192000, w, w, {0, 80000}},  // 12 s at 16 kHz: the tail is not analysed alone
      {160000, w, 16000, {0, 16000, 32000, 48000, 64000, 80000}},  // 10 s, 1 s steps
      {200000, w, 1000000, {0}},                                   // a step beyond the buffer
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window_starts(c.samples, c.window, c.step), c.starts) << c.samples << " " << c.step;
  }
}

class FileAnalyzerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { path_ = new std::string(write_preset("observability-unet-tiny")); }
  static void TearDownTestSuite() { delete path_; }
  void SetUp() override { model_ = load_model(*path_); }

  static std::string* path_;
  ModelHandle model_;
};
std::string* FileAnalyzerTest::path_ = nullptr;

TEST_F(FileAnalyzerTest, ShortBuffersAreZeroPaddedWithoutReadingPastThem) {
  FileAnalyzer analyzer(model_.get());
  const std::vector<float> x = signal(80000);
  // Each short buffer gets its own exact-size allocation: a block read in place past its end
  // would leave the allocation.
  for (std::size_t n :
       {std::size_t{0}, std::size_t{5}, std::size_t{16}, std::size_t{1000}, std::size_t{79999}}) {
    SCOPED_TRACE(n);
    std::unique_ptr<float[]> exact(new float[n == 0 ? 1 : n]);
    std::copy(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), exact.get());
    const auto got = analyzer.analyze(model_.get(), {exact.get(), n}, 16000, std::nullopt);
    ASSERT_EQ(got.size(), 1u);
    // The same samples followed by zeros up to a whole window.
    std::vector<float> padded(80000, 0.0f);
    std::copy(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), padded.begin());
    const auto reference = analyzer.analyze(model_.get(), padded, 16000, std::nullopt);
    ASSERT_EQ(reference.size(), 1u);
    EXPECT_TRUE(same(got[0], reference[0]));
  }
}

TEST_F(FileAnalyzerTest, WindowsAreIndependentAndFollowTheirStarts) {
  FileAnalyzer analyzer(model_.get());
  const std::vector<float> x = signal(160000);
  const auto results = analyzer.analyze(model_.get(), x, 16000, 16000);
  ASSERT_EQ(results.size(), 6u);
  // Each window on its own, analysed as a buffer of exactly one window, gives the same scores.
  for (std::size_t k = 0; k < results.size(); ++k) {
    const std::span<const float> one(x.data() + k * 16000, 80000);
    const auto alone = analyzer.analyze(model_.get(), one, 16000, std::nullopt);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_TRUE(same(results[k], alone[0])) << k;
  }
  EXPECT_FALSE(same(results[0], results[5]));
}

TEST_F(FileAnalyzerTest, RatesOnOneObjectAndFailures) {
  FileAnalyzer analyzer(model_.get());
  EXPECT_FALSE(analyzer.collector_initialized());
  const std::vector<float> x = signal(240000);
  auto kind_of = [&](uint32_t rate, std::optional<uint64_t> step) {
    try {
      analyzer.analyze(model_.get(), x, rate, step);
    } catch (const SdkError& e) {
      return e.kind();
    }
    return SdkError::Kind::Unknown;
  };
  EXPECT_EQ(kind_of(0, std::nullopt), SdkError::Kind::AudioConfigUnsupported);
  EXPECT_EQ(kind_of(16000, 0), SdkError::Kind::AudioConfigUnsupported);
  EXPECT_FALSE(analyzer.collector_initialized());  // the collector was not touched
  EXPECT_EQ(kind_of(7999, std::nullopt), SdkError::Kind::AudioConfigUnsupported);
  EXPECT_EQ(kind_of(1000, std::nullopt), SdkError::Kind::AudioConfigUnsupported);  // block size 0
  // 16 kHz (blocks of 16), then 48 kHz (blocks of 48) on the same object.
  EXPECT_EQ(analyzer.analyze(model_.get(), x, 16000, std::nullopt).size(), 3u);
  EXPECT_TRUE(analyzer.collector_initialized());
  EXPECT_EQ(analyzer.analyze(model_.get(), x, 48000, std::nullopt).size(), 1u);
  EXPECT_EQ(analyzer.analyze(model_.get(), x, 48000, 1000).size(), 1u);
  EXPECT_EQ(
      analyzer.analyze(model_.get(), std::span<const float>(x).first(241000 - 1000), 48000, 1000)
          .size(),
      1u);
}

TEST_F(FileAnalyzerTest, PairOfAModelOfAnotherKindIsRefused) {
  ModelHandle dfn = load_model(write_preset("dfn-tiny"));
  try {
    FileAnalyzer analyzer(dfn.get());
    FAIL() << "an enhancement model made a pair";
  } catch (const SdkError& e) {
    EXPECT_EQ(e.kind(), SdkError::Kind::ModelTypeUnsupported);
  }
}

TEST_F(FileAnalyzerTest, StopEndsTheAnalysisAndTheNextCallStartsAfresh) {
  FileAnalyzer analyzer(model_.get());
  const std::vector<float> x = signal(160000);
  const auto whole = analyzer.analyze(model_.get(), x, 16000, 16000);
  ASSERT_EQ(whole.size(), 6u);
  // Asked before every block (5000 of 16 samples per window) and every analysis: saying stop
  // at the 7000th question ends the call inside the second window with the first result only.
  int asked = 0;
  const auto stopped =
      analyzer.analyze(model_.get(), x, 16000, 16000, [&asked] { return ++asked >= 7000; });
  EXPECT_EQ(asked, 7000);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_TRUE(same(stopped[0], whole[0]));
  // The half-fed window leaves nothing behind.
  const auto again = analyzer.analyze(model_.get(), x, 16000, 16000);
  ASSERT_EQ(again.size(), 6u);
  for (std::size_t k = 0; k < again.size(); ++k) EXPECT_TRUE(same(again[k], whole[k])) << k;
}

}  // namespace
}  // namespace qor_sdk_wrapper
