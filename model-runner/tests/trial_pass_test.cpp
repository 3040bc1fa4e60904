// The creation-time pass over zeros: a plan too small for one forward pass is refused as a
// value, and a plan that fits leaves a fresh runner.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "model-runner/src/runners/runner_records.h"
#include "model-runner/src/trial_pass.h"

namespace model_runner {
namespace {

using networks::EnhancedFrame;
using zirvo::arena::ArenaSet;
using zirvo::tensor::Tensor;

constexpr std::uint64_t kBins = 8, kFrames = 2;

// A stand-in network shaped like the recurrent ones: it keeps a state taken once from the
// bump arena, works in a stack slot and returns its frame in a heap block.
struct FakeNetwork final : networks::Network {
  static constexpr RunnerModelKind kKind = RunnerModelKind::Dfn;

  std::optional<Tensor> state;
  int passes = 0;
  int resets = 0;

  EnhancedFrame enhance(ArenaSet& arenas, const Tensor& history, const Tensor*) noexcept {
    ++passes;
    if (!state) state = arenas.bump.alloc_zeroed_tensor({16});
    Tensor scratch = arenas.stack.alloc({2, kBins, kFrames});
    for (std::uint64_t i = 0; i < scratch.len; ++i) scratch.data[i] = history.data[i] + 1.0f;
    Tensor out = arenas.heap.alloc_tensor({1, 2, kBins, 1});
    for (std::uint64_t i = 0; i < out.len; ++i) out.data[i] = scratch.data[i];
    scratch.release();
    state->data[0] = 7.0f;  // the pass leaves state behind; the reset must clear it
    return EnhancedFrame{std::move(out), std::nullopt};
  }

  void reset_state() noexcept {
    ++resets;
    if (state) {
      for (std::uint64_t i = 0; i < state->len; ++i) state->data[i] = 0.0f;
    }
  }
};

// Bytes the fake pass takes: bump 64 (16 float), stack 128 (32 float), heap 64 (16 float).
ModelRunner runner_with(const ModelDescription& model, qormodel::metadata::MemoryPlan plan,
                        FakeNetwork*& network) {
  auto owned = std::make_unique<FakeNetwork>();
  network = owned.get();
  auto storage =
      model_storage::ModelStorage::create(plan, 2 * kBins * kFrames, RunnerModel(std::move(owned)));
  return ModelRunner(std::make_unique<runners::EnhancementRunner<FakeNetwork>>(
      model, std::move(storage), kBins, kFrames, *network));
}

TEST(TrialPass, APlanThatHoldsOnePassLeavesAFreshRunner) {
  ModelDescription model;
  FakeNetwork* network = nullptr;
  ModelRunner runner = runner_with(model, {64, 128, 64}, network);
  const auto why = trial::run_trial_pass(runner);
  EXPECT_FALSE(why.has_value()) << why->text();
  ASSERT_TRUE(runner);
  EXPECT_EQ(network->passes, 1);
  EXPECT_EQ(network->resets, 1);
  ASSERT_TRUE(network->state.has_value());
  EXPECT_EQ(network->state->data[0], 0.0f);
  const auto& storage = runners::storage_of(runner);
  EXPECT_FALSE(storage.arenas->heap.has_allocated_blocks());
  EXPECT_EQ(storage.arenas->stack.live, 0u);
  EXPECT_EQ(storage.arenas->heap.overflow, nullptr);
  for (float v : storage.history_values()) EXPECT_EQ(v, 0.0f);
}

TEST(TrialPass, EachArenaTooSmallIsRefusedByNameWithoutStopping) {
  struct Case {
    qormodel::metadata::MemoryPlan plan;
    const char* arena;
  };
  const Case cases[] = {{{0, 128, 64}, "bump"},
                        {{64, 127, 64}, "stack"},
                        {{64, 128, 32}, "heap"},
                        {{0, 0, 0}, "bump"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arena);
    ModelDescription model;
    FakeNetwork* network = nullptr;
    ModelRunner runner = runner_with(model, c.plan, network);
    const auto why = trial::run_trial_pass(runner);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->text(), std::string("memory plan too small for one forward pass: the ") +
                               c.arena + " arena ran out");
    // The runner, whose state may sit in memory that existed only for the pass, is gone.
    EXPECT_FALSE(runner);
  }
}

}  // namespace
}  // namespace model_runner
