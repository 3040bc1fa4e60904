// The enrollment runner with the full-size speaker-embedding network (about 22 million
// weights): created through the factory, run within the memory plan its file declares, and
// compared with the double-precision reference of the network fed the same weights.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "model-runner/src/create_runner.h"
#include "model-runner/src/runners/runner_records.h"
#include "model-runner/tests/model_loading.h"
#include "tests/support/cpp/expect_fatal.h"
#include "tests/support/cpp/titanet_reference.h"

namespace model_runner {
namespace {

using model_runner_testing::load_models;
using model_runner_testing::LoadedModel;
using model_runner_testing::made;
using model_runner_testing::refusal_of;
using titanet_testing::TitaNetReference;
using zirvo::tensor::Tensor;

// A real FFT of size 32 yields 32 / 2 + 1 = 17 bins.
constexpr std::uint64_t kBins = 17;    // the presets' FFT size 32
constexpr std::uint64_t kFrames = 32;  // their enrollment frames N
// Must stay below kBins, or the tail would complete another frame: 17 * 32 + 7 = 551 bins still
// hold 32 whole frames.
constexpr std::uint64_t kPartial = 7;  // bins of a trailing partial frame in the utterances

// std::complex<float> is laid out as two adjacent floats, so the interleaved array can be read as
// bins in place. The result borrows the vector, which has to outlive the call using it.
const Bin* bins_of(const std::vector<float>& interleaved) {
  return reinterpret_cast<const Bin*>(interleaved.data());
}

void expect_unit_norm(const Tensor& e) {
  double sum = 0.0;
  for (std::uint64_t i = 0; i < e.len; ++i) sum += double(e.data[i]) * e.data[i];
  EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-6);
}

void expect_near_all(const Tensor& got, const std::vector<double>& want, double tolerance) {
  // A mismatch returns from this helper only, before the loop can index past the shorter side; the
  // calling test carries on.
  ASSERT_EQ(got.len, want.size());
  double worst = 0.0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    worst = std::max(worst, std::fabs(got.data[i] - want[i]));
  }
  EXPECT_LE(worst, tolerance);
}

// Bitwise, not numeric: 0.0 and -0.0 count as different. The length test comes first so that
// memcmp stays within both tensors.
bool same(const Tensor& a, const Tensor& b) {
  return a.len == b.len && std::memcmp(a.data, b.data, a.len * sizeof(float)) == 0;
}

// The model and the reference are costly, so the suite makes them once and shares them, while each
// test gets its own runner and starts without another test's state. The shared model is deleted
// only after the last test's runner is gone.
class FullSizeEnrollment : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Moving the element out of the vector moves two unique_ptrs, so the aligned buffer keeps its
    // address and the description's views into it stay valid.
    model_ = new LoadedModel(std::move(load_models({"--preset titanet-distinct"}).front()));
    reference_ = new TitaNetReference("titanet-distinct", "full", "32 1");
  }
  static void TearDownTestSuite() {
    delete reference_;
    delete model_;
  }
  // A fatal failure here makes gtest skip the test body, so the tests may use model_, reference_
  // and runner_ without checking them again.
  void SetUp() override {
    ASSERT_NE(model_->model, nullptr);
    ASSERT_TRUE(reference_->ok());
    runner_ = made(create_runner(*model_->model));
    ASSERT_TRUE(runner_);
  }

  ModelRunner& runner() { return runner_; }

  static LoadedModel* model_;
  static TitaNetReference* reference_;
  ModelRunner runner_;
};

LoadedModel* FullSizeEnrollment::model_ = nullptr;
TitaNetReference* FullSizeEnrollment::reference_ = nullptr;

TEST_F(FullSizeEnrollment, RunsWithinItsPlanAndMatchesTheReference) {
  EXPECT_EQ(runner_.kind(), RunnerKind::Enrollment);
  const auto& storage = runners::storage_of(runner());
  // Nothing is attached that would serve an exhausted arena: a plan too small would stop.
  ASSERT_EQ(storage.arenas->heap.overflow, nullptr);
  ASSERT_EQ(storage.arenas->stack.overflow, nullptr);

  // N whole frames and 7 trailing bins, which are ignored.
  const auto utterance = reference_->f32("utterance_32");
  // Two floats per bin: 2 * (17 * 32 + 7) = 1102.
  ASSERT_EQ(utterance.size(), 2 * (kBins * kFrames + kPartial));
  Tensor e = runner().process_enrollment(bins_of(utterance), kBins * kFrames + kPartial);
  ASSERT_EQ(e.storage.kind(), zirvo::tensor::TensorStorage::Kind::Owned);
  // The two dimensions of this rank-2 tensor sit in the last slots of shape, giving 1 x 192.
  ASSERT_EQ(e.rank, 2u);
  EXPECT_EQ(e.shape[2], 1u);
  EXPECT_EQ(e.shape[3], 192u);
  // The tolerance is absolute. In a unit vector of 192 values the root-mean-square element is
  // about 0.072, so 1e-4 is roughly 0.14 % of it.
  expect_near_all(e, reference_->f64("embedding_32"), 1e-4);
  expect_unit_norm(e);

  const auto& plan = model_->model->memory_plan;
  EXPECT_LE(storage.arenas->stack.peak, plan.stack_size);
  EXPECT_LE(storage.arenas->heap.peak, plan.heap_size);
  // The embedding is still alive here, so an empty arena heap also shows that its storage lies
  // elsewhere.
  EXPECT_FALSE(storage.arenas->heap.has_allocated_blocks());
  EXPECT_EQ(storage.arenas->stack.live, 0u);
}

TEST_F(FullSizeEnrollment, RepeatedCallsGiveIdenticalEmbeddings) {
  const auto utterance = reference_->f32("utterance_32");
  const std::uint64_t whole = kBins * kFrames;
  Tensor first = runner().process_enrollment(bins_of(utterance), whole);
  // The 7 extra bins must not alter a single bit, nor may anything left over from the first call.
  Tensor second = runner().process_enrollment(bins_of(utterance), whole + kPartial);
  runner().reset();
  Tensor third = runner().process_enrollment(bins_of(utterance), whole);
  EXPECT_TRUE(same(first, second));
  EXPECT_TRUE(same(first, third));
}

TEST_F(FullSizeEnrollment, OneFrameMatchesTheReferenceAndEmbedsLikeSilence) {
  const auto utterance = reference_->f32("utterance_1");
  // 17 + 7 = 24 bins, which is one whole frame and an ignored tail.
  Tensor one = runner().process_enrollment(bins_of(utterance), kBins + kPartial);
  expect_near_all(one, reference_->f64("embedding_1"), 1e-4);
  expect_unit_norm(one);
  const std::vector<float> silence(2 * kBins, 0.0f);
  Tensor quiet = runner().process_enrollment(bins_of(silence), kBins);
  // With one frame the content must not matter: the utterance and all-zero bins have to give the
  // same bits.
  EXPECT_TRUE(same(one, quiet));
}

TEST_F(FullSizeEnrollment, ATargetSpeakerRunnerAcceptsTheEmbedding) {
  auto tse = load_models({"--preset dfn-tiny-speaker"});
  ASSERT_NE(tse.front().model, nullptr);
  CreateRunnerResult created = create_runner(*tse.front().model);
  // Tested before made(), which would record any refusal as a failure. Only a network left out of
  // the build skips the test; other refusals still fail it.
  if (refusal_of(created).find("is not built into this library") != std::string::npos) {
    GTEST_SKIP() << refusal_of(created);
  }
  ModelRunner target = made(std::move(created));
  ASSERT_TRUE(target);
  const auto utterance = reference_->f32("utterance_32");
  Tensor e = runner().process_enrollment(bins_of(utterance), kBins * kFrames);
  // The identifier the target-speaker model expects.
  SetEmbeddingResult wrong = target.set_embedding({e.view(), 78});
  EXPECT_EQ(wrong.tag, SetEmbeddingTag::IdentifierMismatch);
  // Offered after the mismatch on purpose: a refused embedding must not keep the runner from
  // taking a matching one.
  SetEmbeddingResult stored = target.set_embedding({e.view(), 77});
  EXPECT_EQ(stored.tag, SetEmbeddingTag::Stored);
  const EmbeddingView view = target.embedding();
  ASSERT_NE(view.data, nullptr);
  // The count has to be right before memcmp reads 192 floats from the view.
  ASSERT_EQ(view.count, 192u);
  EXPECT_EQ(std::memcmp(view.data, e.data, 192 * sizeof(float)), 0);
}

// The caller's contract, checked before anything is touched. The shared-weight preset keeps
// the death-test children quick.
TEST(EnrollmentContract, UtterancesOutsideOneToNFramesStop) {
  auto models = load_models({"--preset titanet-shared"});
  ASSERT_NE(models.front().model, nullptr);
  ModelRunner r = made(create_runner(*models.front().model));
  ASSERT_TRUE(r);
  // 17 * 33 = 561 bins, the smallest count that makes a 33rd whole frame.
  std::vector<Bin> longer(kBins * (kFrames + 1));
  EXPECT_FATAL(r.process_enrollment(longer.data(), longer.size()),
               "enrollment utterance longer than the model's enrollment frames");
  EXPECT_FATAL(r.process_enrollment(longer.data(), kBins - 1),
               "enrollment utterance holds no whole frame");
  // N frames exactly, with a partial one after them, are accepted.
  Tensor e = r.process_enrollment(longer.data(), kBins * kFrames + kBins - 1);
  // The accepted call passed 17 * 32 + 16 = 560 bins, one short of the refused 561, so the limit
  // counts whole frames and not bins.
  EXPECT_EQ(e.len, 192u);
}

}  // namespace
}  // namespace model_runner
