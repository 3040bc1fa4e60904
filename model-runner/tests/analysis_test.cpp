// The analyzer runner with both analysis networks against a double-precision NumPy reference
// written from the networks' descriptions (tests/support/reference/analysis_reference.py), on model
// files with random weights: the ten raw values R0 .. R9 of every case, the segmenting and
// pooling edge cases, and analyses that do not depend on earlier calls or resets.

#include <gtest/gtest.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "model-runner/src/create_runner.h"
#include "model-runner/tests/model_loading.h"
#include "qormodel/src/container/deserialization.h"
#include "qormodel/testing/model_files.h"
#include "tests/support/cpp/python_runner.h"

using model_runner_testing::made;

namespace model_runner {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string name;
  std::uint64_t count = 0;
};

template <typename T>
std::vector<T> read_array(const fs::path& path) {
  const std::vector<std::uint8_t> bytes = qor_testing::read_file(path);
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// Runs the reference script into a fresh directory, removed again with the fixture.
class AnalysisReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new qor_testing::ScratchDir("qor-analysis");
    ASSERT_FALSE(scratch_->path().empty());
    dir_ = scratch_->path();
    ASSERT_TRUE(qor_testing::run_python_script("tests/support/reference/analysis_reference.py",
                                               {dir_.string()}));
    std::ifstream manifest(dir_ / "manifest.txt");
    std::string line;
    while (std::getline(manifest, line)) {
      std::istringstream fields(line);
      Case c;
      std::string field;
      while (fields >> field) {
        if (field.rfind("name=", 0) == 0) c.name = field.substr(5);
        if (field.rfind("count=", 0) == 0) c.count = std::stoull(field.substr(6));
      }
      cases_.push_back(c);
    }
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }

  struct Loaded {
    std::unique_ptr<qormodel_testing::AlignedBytes> bytes;
    std::unique_ptr<qormodel::container::ModelDescription> model;
    std::vector<Bin> input;
    std::vector<double> expected;
  };

  static Loaded load(const Case& c) {
    Loaded l;
    const auto file = read_array<std::uint8_t>(dir_ / (c.name + ".model.bin"));
    l.bytes = std::make_unique<qormodel_testing::AlignedBytes>(file);
    auto decoded = qormodel::container::deserialization::read_model_container(l.bytes->data(),
                                                                              l.bytes->size());
    EXPECT_TRUE(decoded.ok());
    if (decoded.ok()) {
      l.model = std::make_unique<qormodel::container::ModelDescription>(std::move(decoded).value());
    }
    const auto pairs = read_array<float>(dir_ / (c.name + ".input.f32"));
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2)
      l.input.emplace_back(pairs[i], pairs[i + 1]);
    l.expected = read_array<double>(dir_ / (c.name + ".expected.f64"));
    return l;
  }

  static inline qor_testing::ScratchDir* scratch_ = nullptr;
  static inline fs::path dir_;
  static inline std::vector<Case> cases_;
};

// Relative error of one value against the reference, with the ten values' largest magnitude
// as the floor so that a value near zero is judged on the outputs' own scale.
void expect_close(const AnalyzerScores& got, const std::vector<double>& want) {
  ASSERT_EQ(want.size(), 10u);
  double scale = 0.0;
  for (double v : want) scale = std::max(scale, std::fabs(v));
  for (std::size_t i = 0; i < 10; ++i) {
    const double tolerance = 1e-4 * std::max(std::fabs(want[i]), 1e-2 * scale);
    EXPECT_NEAR(got.values[i], want[i], tolerance) << "R" << i;
  }
}

TEST_F(AnalysisReference, TenValuesMatchTheReferenceAndNoCallDependsOnAnother) {
  ASSERT_EQ(cases_.size(), 17u);
  for (const Case& c : cases_) {
    SCOPED_TRACE(c.name);
    Loaded l = load(c);
    ASSERT_NE(l.model, nullptr);
    ASSERT_EQ(l.input.size(), c.count);
    ModelRunner runner = made(create_runner(*l.model));
    ASSERT_TRUE(runner);
    ASSERT_EQ(runner.kind(), RunnerKind::Analyzer);

    AnalyzerScores first;
    runner.process_analysis(l.input.data(), c.count, first);
    expect_close(first, l.expected);

    // The GRU state is zeroed by every analysis, so a second call and a call after a reset
    // give the same values to the bit.
    AnalyzerScores again;
    runner.process_analysis(l.input.data(), c.count, again);
    EXPECT_EQ(again.values, first.values);
    runner.reset();
    AnalyzerScores after_reset;
    runner.process_analysis(l.input.data(), c.count, after_reset);
    EXPECT_EQ(after_reset.values, first.values);
  }
}

// A call over other data between two analyses of the same input leaves no trace in the
// second, and the trailing partial frame of a count that is not a multiple of F is not read.
TEST_F(AnalysisReference, EarlierAnalysesAndTrailingValuesLeaveNoTrace) {
  for (const Case& c : cases_) {
    if (c.name != "crnn_partial_frame" && c.name != "unet_three_stages") continue;
    SCOPED_TRACE(c.name);
    Loaded l = load(c);
    ASSERT_NE(l.model, nullptr);
    ModelRunner created = made(create_runner(*l.model));
    ASSERT_TRUE(created);

    std::vector<Bin> loud(c.count);
    for (std::size_t i = 0; i < loud.size(); ++i)
      loud[i] = Bin(3.0f + 0.01f * static_cast<float>(i % 7), -1.0f);
    AnalyzerScores scratch;
    created.process_analysis(loud.data(), loud.size(), scratch);

    std::vector<Bin> changed_tail = l.input;
    const std::uint64_t whole = c.count - c.count % 17;
    ASSERT_LT(whole, c.count);
    for (std::uint64_t i = whole; i < c.count; ++i) changed_tail[i] = Bin(100.0f, 100.0f);
    AnalyzerScores got;
    created.process_analysis(changed_tail.data(), c.count, got);
    expect_close(got, l.expected);
  }
}

}  // namespace
}  // namespace model_runner
