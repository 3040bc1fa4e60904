// The enhancement runner against ONNX Runtime on the same model file: the peer runs one hop of
// the Dfn network as a graph built from the file's own weights (tests/support/onnx_dfn.py), so
// both must give the same frames hop after hop, with the three recurrent states carried along.
// Skipped where onnxruntime is not installed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model-runner/src/create_runner.h"
#include "model-runner/tests/model_loading.h"
#include "tests/support/cpp/python_runner.h"

using model_runner_testing::made;

namespace model_runner {
namespace {

constexpr double kBinTolerance = 1e-4;          // relative to the frame's peak magnitude
constexpr double kProbabilityTolerance = 1e-5;  // absolute
constexpr int kHops = 200;

std::vector<float> read_floats(const std::string& path) {
  const std::vector<std::uint8_t> bytes = qor_testing::read_file(path);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::copy(bytes.begin(), bytes.begin() + static_cast<long>(out.size() * sizeof(float)),
            reinterpret_cast<std::uint8_t*>(out.data()));
  return out;
}

struct Case {
  const char* preset;
  bool vad;
};
constexpr Case kCases[] = {{"dfn-48k", false}, {"dfn-tiny-full", true}};

// One run of the writer and one of the peer for every case, shared by the tests.
class OnnxPeer : public ::testing::TestWithParam<std::size_t> {
 protected:
  static void SetUpTestSuite() {
    std::vector<std::string> args;
    for (const Case& c : kCases) args.push_back(std::string("--preset ") + c.preset);
    models_ =
        new std::vector<model_runner_testing::LoadedModel>(model_runner_testing::load_models(args));
    dir_ = new qor_testing::ScratchDir("qor-onnx-peer");
    std::vector<std::string> script{std::to_string(kHops)};
    for (std::size_t i = 0; i < models_->size(); ++i) {
      const auto& bytes = *(*models_)[i].bytes;
      std::filesystem::create_directory(dir_->path() / std::to_string(i));
      const std::string path = dir_->file(std::to_string(i) + "/model.qormodel");
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
      script.push_back(path);
      script.push_back(dir_->file(std::to_string(i)));
    }
    ran_ = qor_testing::run_python_script("tests/support/onnx_dfn.py", script);
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete models_;
  }
  static std::string file(std::size_t i, const char* name) {
    return dir_->file(std::to_string(i) + "/" + name);
  }

  static inline std::vector<model_runner_testing::LoadedModel>* models_ = nullptr;
  static inline qor_testing::ScratchDir* dir_ = nullptr;
  static inline bool ran_ = false;
};

TEST_P(OnnxPeer, EnhancedFramesEqualOnnxRuntimes) {
  const std::size_t i = GetParam();
  const Case c = kCases[i];
  ASSERT_TRUE(ran_);
  ASSERT_EQ(models_->size(), std::size(kCases));
  ASSERT_NE((*models_)[i].model, nullptr);
  if (!std::filesystem::exists(file(i, "onnx.f32"))) {
    GTEST_SKIP() << "onnxruntime is not installed";
  }
  const std::vector<float> input = read_floats(file(i, "input.f32"));
  const std::vector<float> peer = read_floats(file(i, "onnx.f32"));
  ASSERT_EQ(input.size(), peer.size());
  ASSERT_EQ(input.size() % (2 * kHops), 0u);
  const std::uint64_t bins = input.size() / (2 * kHops);
  std::vector<float> probs;
  if (c.vad) probs = read_floats(file(i, "onnx_probs.f32"));
  ASSERT_EQ(probs.size(), c.vad ? static_cast<std::size_t>(kHops) : 0u);

  ModelRunner r = made(create_runner(*(*models_)[i].model));
  ASSERT_TRUE(r);
  std::vector<Bin> frame(bins);
  double worst = 0.0;
  for (int n = 0; n < kHops; ++n) {
    SCOPED_TRACE("hop " + std::to_string(n));
    const float* in = input.data() + static_cast<std::size_t>(n) * bins * 2;
    for (std::uint64_t k = 0; k < bins; ++k) frame[k] = Bin(in[2 * k], in[2 * k + 1]);
    const OptionalF32 v = r.process_frame(frame.data(), bins);
    const float* want = peer.data() + static_cast<std::size_t>(n) * bins * 2;
    double peak = 0.0;
    for (std::uint64_t k = 0; k < bins; ++k) {
      peak = std::max(peak, std::hypot(double{want[2 * k]}, double{want[2 * k + 1]}));
    }
    // The first hops see a history that is still partly silent: their peak may be zero.
    const double tolerance = kBinTolerance * std::max(peak, 1e-30);
    for (std::uint64_t k = 0; k < bins; ++k) {
      const double err = std::max(std::abs(frame[k].real() - want[2 * k]),
                                  std::abs(frame[k].imag() - want[2 * k + 1]));
      worst = std::max(worst, err / std::max(peak, 1e-30));
      ASSERT_LE(err, tolerance) << "bin " << k;
    }
    ASSERT_EQ(v.has_value(), c.vad);
    if (c.vad) {
      ASSERT_NEAR(v.value, probs[static_cast<std::size_t>(n)], kProbabilityTolerance);
    }
  }
  RecordProperty("worst_relative_error", std::to_string(worst));
}

INSTANTIATE_TEST_SUITE_P(Presets, OnnxPeer, ::testing::Range<std::size_t>(0, std::size(kCases)),
                         [](const auto& info) {
                           std::string name = kCases[info.param].preset;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace model_runner
