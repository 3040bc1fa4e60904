// The voice-activity network end to end: model file, factory, VAD runner, against a
// double-precision NumPy reference written from the network's description
// (tests/support/reference/dfn_vad_reference.py), over sequences long enough for the kept state to matter.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/cpp/reference_data.h"
#include "model-runner/src/create_runner.h"
#include "model-runner/src/networks/dfn_vad.h"
#include "model-runner/src/runners/runner_records.h"
#include "model-runner/tests/model_loading.h"
#include "zirvo/src/custom_layers/dfn_vad/dfn_vad.h"

namespace model_runner {
namespace {

using model_runner_testing::as_bins;
using model_runner_testing::case_index;
using model_runner_testing::load_case_models;
using model_runner_testing::load_models;
using model_runner_testing::LoadedModel;
using model_runner_testing::made;
using model_runner_testing::ReferenceSuite;
using model_runner_testing::refusal_of;
using qor_testing::ReferenceCase;
using qor_testing::ReferenceCases;
using zirvo::custom_layers::dfn_vad::DfnVad;
using zirvo::tensor::Tensor;

// The runner returns float and the reference is double, so the two can agree only up to rounding.
// Tests that compare one float run with another ask for identical bytes instead.
constexpr double kProbabilityTolerance = 1e-5;  // absolute
// Scaling by the peak judges small elements at the scale of their own map: a map peaking at 20
// allows an error of 2e-3 in each element, even in those near zero.
constexpr double kMapTolerance = 1e-4;          // relative to the map's peak magnitude

// The runner must hold a DfnVadNetwork, since get yields null for another network. The reference
// reaches into the runner's storage, so use it only while that runner is alive.
DfnVad& network_of(const ModelRunner& runner) {
  auto* row = runners::storage_of(runner).model.get<networks::DfnVadNetwork>();
  DfnVad* network = row != nullptr ? &row->layers() : nullptr;
  EXPECT_NE(network, nullptr);
  return *network;
}

// Every probability of one pass over `frames` (F bins each).
std::vector<float> run(ModelRunner& runner, const std::vector<Bin>& frames, std::uint64_t bins) {
  std::vector<float> out;
  // Only whole frames are passed on: with 17 bins and 40 values, frames start at 0 and 17, and the
  // last 6 values are left out. The step is bins itself, so bins must be above zero for the loop
  // to end. The runner is not reset here, so a second call continues from the state the first one
  // left.
  for (std::size_t at = 0; at + bins <= frames.size(); at += bins) {
    out.push_back(runner.process_vad(frames.data() + at, bins));
  }
  return out;
}

// The reference cases and their model files, made once for the suite.
class DfnVadReference : public ReferenceSuite<DfnVadReference> {
 public:
  static constexpr const char* kScript = "tests/support/reference/dfn_vad_reference.py";

 protected:
  // Each call builds a new runner from the model at that index, which lets the reset test hold a
  // used and a fresh runner of the same model.
  static ModelRunner create(std::size_t index) { return create_as(index, RunnerKind::Vad); }
};

TEST_F(DfnVadReference, ProbabilitiesFollowTheReferenceFrameByFrame) {
  ASSERT_TRUE(cases_->ok());
  // Cases and models are matched by position alone, so unequal counts would pair a runner with the
  // wrong reference.
  ASSERT_EQ(models_->size(), cases_->cases().size());
  for (std::size_t i = 0; i < cases_->cases().size(); ++i) {
    const ReferenceCase& c = cases_->cases()[i];
    SCOPED_TRACE(c.name());
    ModelRunner created = create(i);
    ASSERT_TRUE(created);
    const std::uint64_t bins = c.count("bins");
    const std::vector<Bin> frames = as_bins(cases_->array<float>(c, "frames"));
    const std::vector<double> expected = cases_->array<double>(c, "probs");
    // A short sequence could pass with wrong kept state, so at least 50 frames are demanded before
    // the comparison means anything.
    ASSERT_GE(expected.size(), 50u);
    const std::vector<float> got = run(created, frames, bins);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t n = 0; n < got.size(); ++n) {
      ASSERT_NEAR(got[n], expected[n], kProbabilityTolerance) << "frame " << n;
    }
  }
}

// The encoder alone, built by the factory from the file, fed the reference's own features:
// all six outputs of every frame, with the kept state carried across the sequence.
TEST_F(DfnVadReference, EncoderMapsFollowTheReferenceFrameByFrame) {
  ASSERT_TRUE(cases_->ok());
  int checked = 0;
  for (std::size_t i = 0; i < cases_->cases().size(); ++i) {
    const ReferenceCase& c = cases_->cases()[i];
    // Cases with an encoder count of zero are left out of this comparison. The total at the end of
    // the test guards against leaving out too many.
    if (c.count("encoder") == 0) continue;
    SCOPED_TRACE(c.name());
    ModelRunner created = create(i);
    ASSERT_TRUE(created);
    DfnVad& net = network_of(created);
    // The encoder is called directly, without the runner's own feature step, but it still works in
    // the arenas that belong to this runner.
    auto& arenas = *runners::storage_of(created).arenas;
    const auto& p = net.params;
    const std::uint64_t kt = p.input_kernel[0], e = p.erb_bands, df = p.df_bins;
    const std::uint64_t count = c.count("frames");
    const std::vector<float> erb = cases_->array<float>(c, "feat_erb");
    const std::vector<float> spec = cases_->array<float>(c, "feat_spec");
    // Features lie flat, one block per frame: kt * e values for erb, and twice kt * df for spec
    // because it has two channels. With kt 3 and df 96 a spec frame takes 576 values. These size
    // checks keep the pointer offsets below in range.
    ASSERT_EQ(erb.size(), count * kt * e);
    ASSERT_EQ(spec.size(), count * 2 * kt * df);

    // The order must match the maps array inside the loop, because expected[m], names[m] and
    // maps[m] are joined by index only.
    const char* names[] = {"e0", "e1", "e2", "e3", "emb", "c0"};
    std::vector<std::vector<double>> expected;
    for (const char* name : names) expected.push_back(cases_->array<double>(c, name));
    for (std::uint64_t n = 0; n < count; ++n) {
      SCOPED_TRACE("frame " + std::to_string(n));
      // Both inputs borrow a slice of the feature vectors, so erb and spec must outlive the call.
      // Frames have to be fed in order, as each result depends on the state left by earlier ones.
      auto out = net.encoder.forward(
          arenas, Tensor::borrowed_contiguous(erb.data() + n * kt * e, {1, 1, kt, e}),
          Tensor::borrowed_contiguous(spec.data() + n * 2 * kt * df, {1, 2, kt, df}));
      const Tensor* maps[] = {&out.e0, &out.e1, &out.e2, &out.e3, &out.emb, &out.c0};
      for (std::size_t m = 0; m < 6; ++m) {
        SCOPED_TRACE(names[m]);
        const Tensor& t = *maps[m];
        // The comparison indexes t.data with one flat counter, which matches the logical order
        // only for a contiguous tensor.
        ASSERT_TRUE(t.is_contiguous());
        const std::uint64_t size = t.element_count();
        // The reference stacks all frames of a map, so frame n starts at n * size. Checking the
        // full length first keeps that pointer within the array.
        ASSERT_EQ(expected[m].size(), count * size);
        const double* ref = expected[m].data() + n * size;
        double peak = 0.0;
        for (std::uint64_t k = 0; k < size; ++k) peak = std::max(peak, std::fabs(ref[k]));
        for (std::uint64_t k = 0; k < size; ++k) {
          // For a reference map of zeros the peak is 0, and the floor of 1e-30 leaves a tiny
          // positive tolerance of 1e-34.
          ASSERT_NEAR(t.data[k], ref[k], kMapTolerance * std::max(peak, 1e-30)) << "at " << k;
        }
      }
      // Release comes after the comparisons, since they read the tensors' data in place.
      for (Tensor* t : {&out.e0, &out.e1, &out.e2, &out.e3, &out.emb, &out.c0}) t->release();
      ++checked;
    }
  }
  // This counts frames, not cases: three cases of 50 frames just reach it.
  EXPECT_GE(checked, 150);
}

// A head with six extra layers asked for runs the four stored blocks, exactly as four.
TEST_F(DfnVadReference, ExtraLayersAboveFourRunFourBlocksAndZeroRunsNone) {
  std::size_t six = 0, zero = 0;
  const ReferenceCase& c6 = find("extra6", six);
  find("extra0", zero);
  // This model asks for four layers outright, giving a baseline for the model that asks for six.
  auto four_file = load_models({"--preset dfn-vad-tiny-deep --set vad.extra_layers=4"});
  ASSERT_NE(four_file[0].model, nullptr);
  ModelRunner as_four = made(create_runner(*four_file[0].model));
  ASSERT_TRUE(as_four);
  ModelRunner as_six = create(six);
  ASSERT_TRUE(as_six);
  const DfnVad& net6 = network_of(as_six);
  // The head keeps the requested 6 as it was given, so the limit of four shows in the blocks that
  // run and not in this field.
  EXPECT_EQ(net6.vad_decoder.extra_layers, 6u);
  for (const auto& block : net6.vad_decoder.blocks) EXPECT_TRUE(block.has_value());

  const std::vector<Bin> frames = as_bins(cases_->array<float>(c6, "frames"));
  const std::uint64_t bins = c6.count("bins");
  const std::vector<float> p6 = run(as_six, frames, bins);
  const std::vector<float> p4 = run(as_four, frames, bins);
  // The lengths must agree before memcmp, which reads p6.size() floats from both buffers.
  ASSERT_EQ(p6.size(), p4.size());
  // Identical weights and identical steps must give identical bits, so no tolerance is used; a
  // fifth or sixth pass through a block would show here.
  EXPECT_EQ(std::memcmp(p6.data(), p4.data(), p6.size() * sizeof(float)), 0);

  // With zero layers requested the runner must still build, and the block slots stay empty
  // although the head has room for them.
  ModelRunner none = create(zero);
  ASSERT_TRUE(none);
  for (const auto& block : network_of(none).vad_decoder.blocks) {
    EXPECT_FALSE(block.has_value());
  }
}

TEST_F(DfnVadReference, AResetRunnerRepeatsAFreshRunnersProbabilities) {
  std::size_t index = 0;
  const ReferenceCase& c = find("tiny_deep", index);
  const std::vector<Bin> frames = as_bins(cases_->array<float>(c, "frames"));
  const std::uint64_t bins = c.count("bins");
  ModelRunner used = create(index);
  ModelRunner fresh = create(index);
  ASSERT_TRUE(used && fresh);

  const std::vector<float> first = run(used, frames, bins);
  // Without a reset the kept state and history carry over, and the sequence differs.
  const std::vector<float> carried = run(used, frames, bins);
  // This shows that the sequence is sensitive to kept state. Without it, the equality after reset
  // would prove nothing.
  EXPECT_NE(std::memcmp(first.data(), carried.data(), first.size() * sizeof(float)), 0);
  used.reset();
  const std::vector<float> after_reset = run(used, frames, bins);
  const std::vector<float> from_fresh = run(fresh, frames, bins);
  ASSERT_EQ(after_reset.size(), first.size());
  // Two equalities are needed: the first shows that reset brings the same runner back to its
  // start, the second that this start is the one a newly built runner has.
  EXPECT_EQ(std::memcmp(after_reset.data(), first.data(), first.size() * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(from_fresh.data(), first.data(), first.size() * sizeof(float)), 0);
}

// E = 32, C = 64, df_bins 96, input kernel (3, 3), conv kernel (1, 3), a window of 3 frames.
TEST_F(DfnVadReference, RealisticShapesFollowTheEncoderWidths) {
  std::size_t index = 0;
  find("realistic", index);
  ModelRunner created = create(index);
  ASSERT_TRUE(created);
  DfnVad& net = network_of(created);
  const auto& p = net.params;
  ASSERT_EQ(p.erb_bands, 32u);
  ASSERT_EQ(p.conv_channels, 64u);
  ASSERT_EQ(p.df_bins, 96u);
  namespace enc = zirvo::custom_layers::dfn::encoder;
  const enc::DfnEncoderConfig config = zirvo::custom_layers::dfn_vad::encoder_config(p);
  // The width is channels times the bins left after the last erb stage: 64 * 8 = 512.
  EXPECT_EQ(enc::erb_embedding_width(config), 512u);
  EXPECT_EQ(enc::df_embedding_input_width(config), 3072u);
  enc::DfnEncoderSizes sizes;
  // An empty result means the configuration is accepted, and sizes is then filled for the checks
  // below. The 3 is the number of input frames, which a time kernel of 3 reduces to 3 - 3 + 1 = 1.
  ASSERT_EQ(enc::DfnEncoder::check(config, p.encoder, 3, &sizes), std::nullopt);
  EXPECT_EQ(sizes.frames, 1u);
  EXPECT_EQ(sizes.erb_bins, (std::array<std::uint64_t, 4>{32, 16, 8, 8}));
  EXPECT_EQ(sizes.df_bins0, 96u);
  // The 96 bins are halved to 48, and 64 * 48 = 3072 agrees with the embedding input width above.
  EXPECT_EQ(sizes.df_bins1 * 64, 3072u);
  EXPECT_EQ(net.encoder.df_embedding.output_width(), 512u);
  // The layer stores its input width per group, so the product restores the total: 512 from the
  // erb side plus 512 from the df side is 1024.
  EXPECT_EQ(net.encoder.gru.linear_in.in_per_group * net.encoder.gru.linear_in.groups, 1024u);

  // The window: W = 5 - 2 + 2 = 5, frames 2, 3, 4 of the history.
  EXPECT_EQ(net.window.start, 2u);
  // The end is exclusive: start 2 and end 5 cover three frames.
  EXPECT_EQ(net.window.end, 5u);
  EXPECT_EQ(net.window.scale, 1.0f / 960.0f);
  auto& arenas = *runners::storage_of(created).arenas;
  // Constant features are enough here, because only the output shapes are checked. The lengths
  // follow the tensor dims: 96 values for erb and 576 for spec.
  const std::vector<float> erb(3 * 32, 0.25f), spec(2 * 3 * 96, 0.5f);
  auto out = net.encoder.forward(arenas, Tensor::borrowed_contiguous(erb.data(), {1, 1, 3, 32}),
                                 Tensor::borrowed_contiguous(spec.data(), {1, 2, 3, 96}));
  using Dims = std::vector<std::uint64_t>;
  auto dims = [](const Tensor& t) { return Dims(t.dims().begin(), t.dims().end()); };
  EXPECT_EQ(dims(out.e0), (Dims{1, 64, 1, 32}));
  EXPECT_EQ(dims(out.e1), (Dims{1, 64, 1, 16}));
  EXPECT_EQ(dims(out.e2), (Dims{1, 64, 1, 8}));
  EXPECT_EQ(dims(out.e3), (Dims{1, 64, 1, 8}));
  EXPECT_EQ(dims(out.emb), (Dims{1, 1, 256}));
  EXPECT_EQ(dims(out.c0), (Dims{1, 64, 1, 96}));
  for (Tensor* t : {&out.e0, &out.e1, &out.e2, &out.e3, &out.emb, &out.c0}) t->release();
}

// A head block is needed only when the head asks for it: a file without the second block
// builds with one extra layer and is refused, as a value, with two.
TEST(DfnVadFiles, AMissingSecondBlockIsRefusedOnlyWhenTheHeadAsksForIt) {
  // Blocks count from zero, so index 1 is the second one.
  const std::string base = "--preset dfn-vad-tiny-deep --set vad_decoder.extra_convs[1]=none";
  auto models =
      load_models({base + " --set vad.extra_layers=1", base + " --set vad.extra_layers=2"});
  ASSERT_EQ(models.size(), 2u);
  // Both files must load, which places the refusal in the runner factory and not in the loader.
  ASSERT_NE(models[0].model, nullptr);
  ASSERT_NE(models[1].model, nullptr);
  ModelRunner one = made(create_runner(*models[0].model));
  EXPECT_EQ(one.kind(), RunnerKind::Vad);
  EXPECT_EQ(refusal_of(create_runner(*models[1].model)), "VAD decoder block 1: no weights stored");
}

TEST(DfnInputScale, FftOf960AndHopOf480ScaleByOneOver960) {
  // The scale is 2 * hop / fft^2: 2 * 480 / (960 * 960) = 960 / 921600 = 1/960. The comparison is
  // exact, so a different rounding of the float would fail.
  EXPECT_EQ(zirvo::custom_layers::dfn::frame_window::input_scale(960, 480), 1.0f / 960.0f);
  EXPECT_EQ(zirvo::custom_layers::dfn::frame_window::input_scale(960, 480), 0.0010416667f);
  // The tiny framing: 2 * 16 / (32 * 32).
  EXPECT_EQ(zirvo::custom_layers::dfn::frame_window::input_scale(32, 16), 1.0f / 32.0f);
}

}  // namespace
}  // namespace model_runner
