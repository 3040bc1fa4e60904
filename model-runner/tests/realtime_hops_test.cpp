// The real-time promise of the frame-by-frame networks: after its first hop a runner takes
// nothing from the heap and no lock, in its hops and its reset, whatever network it runs. One
// row per network and size, with the speaker conditioning of target-speaker models in use.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "model-runner/src/create_runner.h"
#include "model-runner/tests/model_loading.h"
#include "tests/support/cpp/alloc_counter.h"

namespace model_runner {
namespace {

using model_runner_testing::load_models;
using model_runner_testing::made;
using zirvo::tensor::Tensor;

struct Row {
  const char* preset;
  RunnerKind kind;
};

constexpr Row kRows[] = {
    {"dfn-tiny", RunnerKind::Enhancement},          {"dfn-tiny-full", RunnerKind::TseEnhancement},
    {"dfn-48k", RunnerKind::Enhancement},           {"dfn-48k-speaker", RunnerKind::TseEnhancement},
    {"dfn-vad-tiny-deep", RunnerKind::Vad},         {"dfn-vad-48k", RunnerKind::Vad},
    {"fast-enhancer-mid", RunnerKind::Enhancement}, {"fast-enhancer-48k", RunnerKind::Enhancement},
};

constexpr std::size_t kHops = 24;

// kHops frames of F bins of a deterministic noise of about unit size.
std::vector<Bin> noise_frames(std::uint64_t bins) {
  std::vector<Bin> frames(kHops * bins);
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
  };
  for (Bin& b : frames) b = Bin(next(), next());
  return frames;
}

// A target-speaker runner conditions its hops on a stored embedding of the model's own size
// and identifier.
void store_embedding(ModelRunner& runner, const ModelDescription& model) {
  const auto* tse = model.metadata.get<qormodel::metadata::TseEnhancement>();
  const auto* params = model.network.dfn();
  ASSERT_NE(tse, nullptr);
  ASSERT_TRUE(params != nullptr && params->speaker_fusion);
  Tensor e = Tensor::zeros({1, params->speaker_fusion->embedding_size});
  for (std::uint64_t i = 0; i < e.len; ++i) e.data[i] = 0.1f * static_cast<float>(i % 7) - 0.3f;
  EXPECT_EQ(runner.set_embedding({std::move(e), tse->speaker_embedding_id}).tag,
            SetEmbeddingTag::Stored);
}

void hop(ModelRunner& runner, Bin* frame, std::uint64_t bins) {
  if (runner.kind() == RunnerKind::Vad) {
    runner.process_vad(frame, bins);
  } else {
    runner.process_frame(frame, bins);
  }
}

TEST(RealtimeHops, HopsAfterTheFirstAllocateNothingAndTakeNoLock) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "allocation counting unavailable";
  std::vector<std::string> args;
  for (const Row& row : kRows) args.push_back(std::string("--preset ") + row.preset);
  auto models = load_models(args);
  ASSERT_EQ(models.size(), std::size(kRows));
  for (std::size_t i = 0; i < models.size(); ++i) {
    SCOPED_TRACE(kRows[i].preset);
    ASSERT_NE(models[i].model, nullptr);
    const ModelDescription& model = *models[i].model;
    ModelRunner runner = made(create_runner(model));
    ASSERT_TRUE(runner);
    ASSERT_EQ(runner.kind(), kRows[i].kind);
    if (kRows[i].kind == RunnerKind::TseEnhancement) store_embedding(runner, model);
    const std::uint64_t bins = model.metadata.stft_config().num_bins();
    std::vector<Bin> frames = noise_frames(bins);
    hop(runner, frames.data(), bins);
    qor_testing::CountingScope scope;
    for (std::size_t at = bins; at + bins <= frames.size(); at += bins) {
      hop(runner, frames.data() + at, bins);
    }
    runner.reset();
    hop(runner, frames.data(), bins);
    const auto counts = scope.counts();
    EXPECT_EQ(counts.allocations, 0u);
    EXPECT_EQ(counts.locks, 0u);
  }
}

}  // namespace
}  // namespace model_runner
