// The FastEnhancer end to end: model file, factory, enhancement runner, against a
// double-precision NumPy reference written from the network's description
// (tests/support/reference/fast_enhancer_reference.py), over sequences long enough for the
// kept GRU states to matter. The cases cover the tiny and mid-size presets, the full-band
// fixed-framing preset, and the shapes the network allows at its edges: no encoder layer,
// fewer decoder layers than encoder layers, no RnnFormer block, no lookahead layer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "model-runner/src/create_runner.h"
#include "model-runner/src/networks/fast_enhancer.h"
#include "model-runner/src/runners/runner_records.h"
#include "model-runner/tests/model_loading.h"
#include "tests/support/cpp/expect_fatal.h"
#include "tests/support/cpp/reference_data.h"
#include "zirvo/src/custom_layers/fast_enhancer/fast_enhancer.h"

namespace model_runner {
namespace {

using model_runner_testing::as_bins;
using model_runner_testing::case_index;
using model_runner_testing::load_case_models;
using model_runner_testing::load_models;
using model_runner_testing::LoadedModel;
using model_runner_testing::ReferenceSuite;
using qor_testing::ReferenceCase;
using qor_testing::ReferenceCases;
using zirvo::custom_layers::fast_enhancer::FastEnhancer;

constexpr double kTolerance = 1e-4;  // relative to the reference frame's peak magnitude

FastEnhancer& network_of(const ModelRunner& runner) {
  auto* row = runners::storage_of(runner).model.get<networks::FastEnhancerNetwork>();
  FastEnhancer* network = row != nullptr ? &row->layers() : nullptr;
  EXPECT_NE(network, nullptr);
  return *network;
}

// Every enhanced frame of one pass over `frames` (F bins each), in order; each call must
// report no voice-activity value.
std::vector<Bin> run(ModelRunner& runner, const std::vector<Bin>& frames, std::uint64_t bins) {
  std::vector<Bin> out = frames;
  for (std::size_t at = 0; at + bins <= out.size(); at += bins) {
    const OptionalF32 vad = runner.process_frame(out.data() + at, bins);
    EXPECT_FALSE(vad.has_value());
  }
  return out;
}

bool same_bits(const std::vector<Bin>& a, const std::vector<Bin>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Bin)) == 0;
}

class FastEnhancerReference : public ReferenceSuite<FastEnhancerReference> {
 public:
  static constexpr const char* kScript = "tests/support/reference/fast_enhancer_reference.py";

 protected:
  static ModelRunner create(std::size_t index) { return create_as(index, RunnerKind::Enhancement); }
};

TEST_F(FastEnhancerReference, EnhancedFramesFollowTheReferenceFrameByFrame) {
  ASSERT_TRUE(cases_->ok());
  ASSERT_EQ(models_->size(), cases_->cases().size());
  for (std::size_t i = 0; i < cases_->cases().size(); ++i) {
    const ReferenceCase& c = cases_->cases()[i];
    SCOPED_TRACE(c.name());
    ModelRunner created = create(i);
    ASSERT_TRUE(created);
    const std::uint64_t bins = c.count("bins");
    const std::vector<Bin> frames = as_bins(cases_->array<float>(c, "frames"));
    const std::vector<double> expected = cases_->array<double>(c, "enhanced");
    const std::uint64_t count = c.count("frames");
    ASSERT_GE(count, 50u);
    ASSERT_EQ(frames.size(), count * bins);
    ASSERT_EQ(expected.size(), 2 * count * bins);
    const std::vector<Bin> got = run(created, frames, bins);
    for (std::uint64_t n = 0; n < count; ++n) {
      SCOPED_TRACE("frame " + std::to_string(n));
      const double* ref = expected.data() + 2 * n * bins;
      double peak = 0.0;
      for (std::uint64_t k = 0; k < 2 * bins; ++k) peak = std::max(peak, std::fabs(ref[k]));
      ASSERT_GT(peak, 0.0);
      for (std::uint64_t k = 0; k < bins; ++k) {
        const Bin b = got[n * bins + k];
        ASSERT_NEAR(b.real(), ref[2 * k], kTolerance * peak) << "bin " << k;
        ASSERT_NEAR(b.imag(), ref[2 * k + 1], kTolerance * peak) << "bin " << k;
      }
      // The last bin is never filtered: exactly zero in both halves, whatever came in.
      const Bin last = got[n * bins + bins - 1];
      EXPECT_TRUE(qor_testing::same_f32(last.real(), 0.0f) &&
                  qor_testing::same_f32(last.imag(), 0.0f));
    }
  }
}

// The counts in the file decide what is built: slots past them stay empty even where the
// file stores weights, and a fixed-framing file runs on the built-in 481-bin spectrum.
TEST_F(FastEnhancerReference, CountsDecideWhichStoredLayersAreBuilt) {
  struct Expect {
    const char* name;
    std::uint64_t encoder, blocks, decoder;
  };
  for (const Expect& e : {Expect{"mid", 3, 3, 3}, Expect{"no_encoder", 0, 3, 0},
                          Expect{"short_decoder", 3, 3, 1}, Expect{"no_blocks", 3, 0, 3}}) {
    SCOPED_TRACE(e.name);
    std::size_t index = 0;
    find(e.name, index);
    ModelRunner created = create(index);
    ASSERT_TRUE(created);
    const FastEnhancer& net = network_of(created);
    for (std::uint64_t i = 0; i < 8; ++i) {
      EXPECT_EQ(net.encoder.layers[i].has_value(), i < e.encoder) << "encoder slot " << i;
      EXPECT_EQ(net.rnn_former.blocks[i].has_value(), i < e.blocks) << "block slot " << i;
      EXPECT_EQ(net.decoder.layers[i].has_value(), i < e.decoder) << "decoder slot " << i;
    }
  }
  std::size_t fixed = 0;
  find("fixed_48k", fixed);
  EXPECT_EQ((*models_)[fixed].model->metadata.kind(), ModelKind::FixedEnhancement);
  ModelRunner created = create(fixed);
  ASSERT_TRUE(created);
  EXPECT_EQ(created.kind(), RunnerKind::Enhancement);
}

TEST_F(FastEnhancerReference, AResetRunnerRepeatsAFreshRunnersFrames) {
  for (const char* name : {"mid", "no_lookahead_layers"}) {
    SCOPED_TRACE(name);
    std::size_t index = 0;
    const ReferenceCase& c = find(name, index);
    const std::vector<Bin> frames = as_bins(cases_->array<float>(c, "frames"));
    const std::uint64_t bins = c.count("bins");
    ModelRunner used = create(index);
    ModelRunner fresh = create(index);
    ASSERT_TRUE(used && fresh);

    const std::vector<Bin> first = run(used, frames, bins);
    // Without a reset the states and the history carry over, and the frames differ.
    const std::vector<Bin> carried = run(used, frames, bins);
    EXPECT_FALSE(same_bits(first, carried));
    used.reset();
    EXPECT_TRUE(same_bits(run(used, frames, bins), first));
    EXPECT_TRUE(same_bits(run(fresh, frames, bins), first));
  }
}

// Records the factory refuses stop the constructor itself (the factory's check keeps them
// from reaching it): the stride before anything is built, then each missing part.
TEST(FastEnhancerConstruction, StopsOnRecordsTheCheckRefuses) {
  struct Case {
    const char* edit;
    const char* message;
  };
  const Case cases[] = {
      {"freq_stride=0", "attempt to divide by zero"},
      {"encoder.layers[1]=none", "Params should exist"},
      {"rnn_former.blocks[1]=none", "Item should exist"},
      {"decoder.layers[1]=none", "Item should exist"},
  };
  std::vector<std::string> args;
  for (const Case& c : cases)
    args.push_back(std::string("--preset fast-enhancer-tiny --set ") + c.edit);
  auto models = load_models(args);
  ASSERT_EQ(models.size(), std::size(cases));
  for (std::size_t i = 0; i < models.size(); ++i) {
    SCOPED_TRACE(cases[i].edit);
    ASSERT_NE(models[i].model, nullptr);
    const auto* params = models[i].model->network.fast_enhancer();
    ASSERT_NE(params, nullptr);
    EXPECT_TRUE(FastEnhancer::check(*params, 17, 3).has_value());
    EXPECT_FATAL(FastEnhancer{*params}, cases[i].message);
  }
}

}  // namespace
}  // namespace model_runner
