// The speaker-embedding network on the small layout (the fixed layout's kernels, repeats and
// residual placement with a few channels), against the double-precision reference written from
// the network's description and fed the writer preset's weights.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qormodel/src/container/deserialization.h"
#include "qormodel/testing/model_files.h"
#include "tests/support/cpp/expect_fatal.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/custom_layers/titanet/titanet.h"
#include "tests/support/cpp/titanet_reference.h"

namespace zirvo::custom_layers::titanet {
namespace {

using qormodel::container::ModelDescription;
using tensor::Tensor;
using titanet_testing::TitaNetReference;

constexpr uint64_t kBins = 17;
constexpr uint64_t kFrames = 20;

// The writer's small layout: kernels 3, 7, 11, 15 and 1, repeats 1, 3, 3, 3, 1, residuals on
// the three middle blocks.
constexpr TitaNetLayout kSmall{{{{8, 16, 1, 3, 1, 8, false},
                                 {16, 16, 3, 7, 1, 8, true},
                                 {16, 16, 3, 11, 1, 8, true},
                                 {16, 16, 3, 15, 1, 8, true},
                                 {16, 24, 1, 1, 1, 8, false}}},
                               4,
                               6};

struct Loaded {
  std::unique_ptr<qormodel_testing::AlignedBytes> bytes;
  std::unique_ptr<ModelDescription> model;
  const TitaNetParams& params() const { return *model->network.titanet(); }
};

Loaded load(const std::string& args) {
  Loaded l;
  l.bytes = std::make_unique<qormodel_testing::AlignedBytes>(qormodel_testing::write_model(args));
  auto decoded =
      qormodel::container::deserialization::read_model_container(l.bytes->data(), l.bytes->size());
  if (!decoded.ok()) {
    ADD_FAILURE() << "the writer's file was not readable";
    return l;
  }
  l.model = std::make_unique<ModelDescription>(std::move(decoded).value());
  if (l.model->network.titanet() == nullptr) ADD_FAILURE() << "not a TitaNet description";
  return l;
}

// The interleaved bins of `frames` whole frames spread as the network reads them.
std::vector<float> spread(const std::vector<float>& interleaved, uint64_t frames) {
  std::vector<float> out(2 * kBins * frames);
  for (uint64_t t = 0; t < frames; ++t) {
    for (uint64_t f = 0; f < kBins; ++f) {
      out[f * frames + t] = interleaved[2 * (t * kBins + f)];
      out[kBins * frames + f * frames + t] = interleaved[2 * (t * kBins + f) + 1];
    }
  }
  return out;
}

Tensor heap_copy(arena::ArenaSet& arenas, const std::vector<float>& values, uint64_t c,
                 uint64_t t) {
  Tensor x = arenas.heap.alloc_tensor({1, c, t});
  EXPECT_EQ(x.len, values.size());
  std::memcpy(x.data, values.data(), x.len * sizeof(float));
  return x;
}

void expect_arenas_empty(const arena::ArenaSet& arenas) {
  EXPECT_FALSE(arenas.heap.has_allocated_blocks());
  EXPECT_EQ(arenas.stack.live, 0u);
}

// The values are unit-scale (normalised maps, unit-norm embeddings): an absolute bound.
void expect_near_all(const float* got, const std::vector<double>& want, double tolerance) {
  double worst = 0.0;
  for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
  EXPECT_LE(worst, tolerance);
}

class TitaNetSmall : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    file_ = new Loaded(load("--preset titanet-small"));
    reference_ = new TitaNetReference("titanet-small", "small", "blocks 20 1 3");
  }
  static void TearDownTestSuite() {
    delete file_;
    delete reference_;
  }
  void SetUp() override {
    ASSERT_NE(file_->model, nullptr);
    ASSERT_TRUE(reference_->ok());
    ASSERT_EQ(TitaNet::check(file_->params(), kBins, kSmall), std::nullopt);
  }

  static Loaded* file_;
  static TitaNetReference* reference_;
  arena::OwnedArenaSet arenas_ = arena::OwnedArenaSet::create(0, 1 << 20, 1 << 20);
};

Loaded* TitaNetSmall::file_ = nullptr;
TitaNetReference* TitaNetSmall::reference_ = nullptr;

TEST_F(TitaNetSmall, EveryJasperBlockMatchesTheReference) {
  // Blocks 0 and 4: one conv block, no residual (block 0's file carries one, unused; block 4's
  // carries a second conv block, unused). Blocks 1 to 3: three conv blocks and a residual, with
  // kernels 7, 11 and 15 (padding 7).
  const TitaNet net(file_->params(), kSmall);
  for (uint64_t i = 0; i < 5; ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    const auto& row = kSmall.blocks[i];
    const auto input = reference_->f32("block_" + std::to_string(i) + "_in");
    const auto want = reference_->f64("block_" + std::to_string(i) + "_out");
    Tensor out = net.encoder.blocks[i]->forward(
        *arenas_, heap_copy(*arenas_, input, row.in_channels, kFrames));
    ASSERT_EQ(out.rank, 3u);
    EXPECT_EQ(out.shape[2], row.out_channels);
    EXPECT_EQ(out.shape[3], kFrames);
    ASSERT_EQ(out.len, want.size());
    expect_near_all(out.data, want, 1e-4);
    out.release();
    expect_arenas_empty(*arenas_);
  }
}

TEST_F(TitaNetSmall, PoolingOfFewFramesMatchesTheReference) {
  // Three unit-scale frames: the plain deviation over T (not T - 1) moves the attention
  // weights, and so the pooled values, by far more than the tolerance.
  const TitaNet net(file_->params(), kSmall);
  const uint64_t channels = kSmall.blocks[4].out_channels;
  const auto input = reference_->f32("pool_in");
  const auto want = reference_->f64("pool_out");
  ASSERT_EQ(input.size(), channels * 3);
  Tensor e = heap_copy(*arenas_, input, channels, 3);
  Tensor pooled = net.pool.forward(*arenas_, e);
  ASSERT_EQ(pooled.len, want.size());
  expect_near_all(pooled.data, want, 1e-4);
  pooled.release();
  e.release();
  expect_arenas_empty(*arenas_);
}

TEST_F(TitaNetSmall, EmbeddingMatchesTheReference) {
  const TitaNet net(file_->params(), kSmall);
  EXPECT_EQ(net.embedding_size(), 6u);
  // 20 frames; one frame (every feature 0); three frames, shorter than the padding of the
  // kernel-15 block.
  for (uint64_t frames : {20u, 1u, 3u}) {
    SCOPED_TRACE("frames " + std::to_string(frames));
    const std::string name = std::to_string(frames);
    const auto spectrum = spread(reference_->f32("utterance_" + name), frames);
    Tensor e = net.forward(*arenas_, spectrum.data(), spectrum.size(), kBins, frames);
    ASSERT_EQ(e.storage.kind(), tensor::TensorStorage::Kind::Owned);
    ASSERT_EQ(e.rank, 2u);
    EXPECT_EQ(e.shape[2], 1u);
    EXPECT_EQ(e.shape[3], 6u);
    expect_near_all(e.data, reference_->f64("embedding_" + name), 1e-4);
    double norm = 0.0;
    for (uint64_t i = 0; i < e.len; ++i) norm += double(e.data[i]) * e.data[i];
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-6);
    expect_arenas_empty(*arenas_);
  }
}

TEST_F(TitaNetSmall, OneFrameEmbedsLikeSilence) {
  // A single frame normalises to all-zero features, whatever its values.
  const TitaNet net(file_->params(), kSmall);
  const auto spectrum = spread(reference_->f32("utterance_1"), 1);
  const std::vector<float> silence(spectrum.size(), 0.0f);
  Tensor a = net.forward(*arenas_, spectrum.data(), spectrum.size(), kBins, 1);
  Tensor b = net.forward(*arenas_, silence.data(), silence.size(), kBins, 1);
  ASSERT_EQ(a.len, b.len);
  EXPECT_EQ(std::memcmp(a.data, b.data, a.len * sizeof(float)), 0);
}

TEST_F(TitaNetSmall, ZeroGateWeightsGiveAGateOfOneHalf) {
  // fc1 and fc2 of block 0 all zero: Sigmoid(0) = 0.5 on every channel, so the block's output
  // is exactly ReLU(0.5 y), y being its conv block's output.
  Loaded zeroed = load("--preset titanet-small");
  ASSERT_NE(zeroed.model, nullptr);
  const auto& block = *zeroed.params().blocks[0];
  for (const Tensor* t :
       {&block.fc1.weight, &*block.fc1.bias, &block.fc2.weight, &*block.fc2.bias}) {
    std::memset(t->data, 0, t->len * sizeof(float));  // the file buffer is ours to change
  }
  const TitaNet net(zeroed.params(), kSmall);
  const auto input = reference_->f32("block_0_in");
  Tensor y = net.encoder.blocks[0]->conv_blocks[0]->forward(*arenas_,
                                                            heap_copy(*arenas_, input, 8, kFrames));
  std::vector<float> want(y.data, y.data + y.len);
  y.release();
  for (float& v : want) v = std::max(0.0f, v * 0.5f);
  Tensor z = net.encoder.blocks[0]->forward(*arenas_, heap_copy(*arenas_, input, 8, kFrames));
  ASSERT_EQ(z.len, want.size());
  EXPECT_EQ(std::memcmp(z.data, want.data(), z.len * sizeof(float)), 0);
  z.release();
}

TEST_F(TitaNetSmall, AnAllZeroEmbeddingStaysZero) {
  // A final convolution of zeros: the length normalisation must leave the zeros (no 0 / 0).
  Loaded zeroed = load("--preset titanet-small");
  ASSERT_NE(zeroed.model, nullptr);
  const auto& conv = zeroed.params().final_conv;
  for (const Tensor* t : {&conv.weight, &*conv.bias}) {
    std::memset(t->data, 0, t->len * sizeof(float));
  }
  const TitaNet net(zeroed.params(), kSmall);
  const auto spectrum = spread(reference_->f32("utterance_20"), kFrames);
  Tensor e = net.forward(*arenas_, spectrum.data(), spectrum.size(), kBins, kFrames);
  ASSERT_EQ(e.len, 6u);
  for (uint64_t i = 0; i < e.len; ++i) EXPECT_EQ(e.data[i], 0.0f) << i;
}

TEST_F(TitaNetSmall, TheFixedLayoutRefusesTheSmallWeights) {
  const auto why = TitaNet::check(file_->params(), kBins);
  ASSERT_TRUE(why.has_value());
  EXPECT_NE(why->find("Jasper block 0"), std::string::npos) << *why;
}

TEST(TitaNetConstruction, MissingRecordsStopWithTheirMessages) {
  struct Case {
    const char* corruption;
    const char* message;
  };
  const Case cases[] = {
      {"--set blocks[2]=none", "Params should exist"},
      {"--set blocks[3].conv_blocks[2]=none", "Params should exist"},
      {"--set blocks[1].residual=none", "JasperBlock residual params should exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.corruption);
    Loaded l = load(std::string("--preset titanet-small ") + c.corruption);
    ASSERT_NE(l.model, nullptr);
    EXPECT_TRUE(TitaNet::check(l.params(), kBins, kSmall).has_value());
    EXPECT_FATAL(TitaNet(l.params(), kSmall), c.message);
  }
}

TEST(TitaNetLengthNormalisation, UnitNormUnlessZeroOrNotFinite) {
  struct Case {
    std::vector<float> in;
    std::vector<float> out;
  };
  const float nan = std::nanf("");
  const Case cases[] = {
      {{3.0f, 4.0f}, {0.6f, 0.8f}},
      {{0.0f, -0.0f, 0.0f}, {0.0f, -0.0f, 0.0f}},
      {{1.0f, nan}, {1.0f, nan}},
      {{3e38f, 3e38f}, {0.70710677f, 0.70710677f}},  // squares overflow float, not double
  };
  for (const Case& c : cases) {
    Tensor t = Tensor::zeros({1, c.in.size()});
    std::memcpy(t.data, c.in.data(), c.in.size() * sizeof(float));
    normalize_length(t);
    for (size_t i = 0; i < c.in.size(); ++i) {
      if (std::isnan(c.out[i])) {
        EXPECT_TRUE(std::isnan(t.data[i]));
      } else {
        EXPECT_EQ(t.data[i], c.out[i]) << i;
        EXPECT_EQ(std::signbit(t.data[i]), std::signbit(c.out[i])) << i;
      }
    }
  }
}

}  // namespace
}  // namespace zirvo::custom_layers::titanet
