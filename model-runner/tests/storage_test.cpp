// Model storage (arena block layout, memory-plan checks) and the frame history.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "model-runner/src/model_storage.h"
#include "tests/support/cpp/alloc_counter.h"
#include "tests/support/cpp/expect_fatal.h"

namespace model_runner {
namespace {

using model_storage::check_memory_plan;
using model_storage::MemoryPlan;
using model_storage::ModelStorage;
using runners::push_history_frame;

std::uint64_t offset(const std::byte* base, const ModelStorage& s) {
  return static_cast<std::uint64_t>(base - s.block.bytes());
}

TEST(ModelStorage, EmptyPlanGivesAOneByteBlock) {
  const ModelStorage s = ModelStorage::create(MemoryPlan{0, 0, 0}, 0, RunnerModel());
  EXPECT_EQ(s.block.size_bytes(), 1u);
  EXPECT_EQ(s.block.alignment(), 64u);
  EXPECT_EQ(s.arenas->bump.size, 0u);
  EXPECT_EQ(s.arenas->stack.size, 0u);
  EXPECT_EQ(s.arenas->heap.size, 0u);
  // Passthrough: a one-value history that is never read, and no network.
  EXPECT_EQ(s.history.count(), 1u);
  EXPECT_EQ(s.history_values().size(), 1u);
  EXPECT_EQ(s.model.kind(), RunnerModelKind::Passthrough);
  EXPECT_EQ(s.model.network(), nullptr);
}

TEST(ModelStorage, RegionsStartOn64ByteBoundariesAndKeepTheirUnroundedSizes) {
  struct Case {
    MemoryPlan plan;
    std::uint64_t block, stack_at, heap_at;
  };
  const Case cases[] = {
      {{1, 1, 1}, 129, 64, 128},
      {{64, 65, 3}, 64 + 128 + 3, 64, 192},
      {{0, 100, 0}, 128, 0, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    const ModelStorage s = ModelStorage::create(c.plan, 10, RunnerModel());
    EXPECT_EQ(s.block.size_bytes(), c.block);
    EXPECT_EQ(offset(s.arenas->bump.base, s), 0u);
    EXPECT_EQ(offset(s.arenas->stack.base, s), c.stack_at);
    EXPECT_EQ(offset(s.arenas->heap.base, s), c.heap_at);
    EXPECT_EQ(s.arenas->bump.size, c.plan.bump_size);
    EXPECT_EQ(s.arenas->stack.size, c.plan.stack_size);
    EXPECT_EQ(s.arenas->heap.size, c.plan.heap_size);
    EXPECT_EQ(s.arenas->heap.blocks[0].size, c.plan.heap_size);  // one free block over it all
    EXPECT_EQ(s.history.count(), 10u);
  }
}

int released = 0;
struct Probe final : networks::Network {
  static constexpr RunnerModelKind kKind = RunnerModelKind::Dfn;
  ~Probe() override { ++released; }
};
struct OtherProbe final : networks::Network {
  static constexpr RunnerModelKind kKind = RunnerModelKind::FastEnhancer;
};

TEST(ModelStorage, TheNetworkIsReleasedWithTheStorage) {
  {
    ModelStorage s = ModelStorage::create(MemoryPlan{}, 0, RunnerModel(std::make_unique<Probe>()));
    EXPECT_NE(s.model.get<Probe>(), nullptr);
    EXPECT_EQ(s.model.get<OtherProbe>(), nullptr);
    ModelStorage moved = std::move(s);
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);
}

TEST(MemoryPlanCheck, OverflowAndPlansAboveOneGibAreRefused) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t kGib = std::uint64_t{1} << 30;
  struct Case {
    MemoryPlan plan;
    const char* reason;  // null: accepted
  };
  const Case cases[] = {
      {{0, 0, 0}, nullptr},
      {{kGib - 128, 64, 64}, nullptr},  // exactly 1 GiB
      {{kGib - 128, 64, 65}, "memory plan asks for more than 1 GiB"},
      {{0, 0, kGib + 1}, "memory plan asks for more than 1 GiB"},
      {{kMax, 0, 0}, "memory plan regions overflow when rounded and added"},
      {{0, kMax - 62, 0}, "memory plan regions overflow when rounded and added"},
      {{kMax / 2, kMax / 2, 64}, "memory plan regions overflow when rounded and added"},
      {{64, 64, kMax - 127}, "memory plan regions overflow when rounded and added"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.plan.bump_size << " " << c.plan.stack_size << " " << c.plan.heap_size);
    const auto why = check_memory_plan(c.plan);
    if (c.reason == nullptr) {
      EXPECT_FALSE(why.has_value());
    } else {
      ASSERT_TRUE(why.has_value());
      EXPECT_EQ(*why, c.reason);
    }
  }
}

// Reference history for F bins and T frames after pushing `frames` (oldest first), written
// from the layout: real half then imaginary half, row k holds bin k of the last T frames,
// oldest first, zeros where fewer than T frames were pushed.
std::vector<float> expected_history(const std::vector<std::vector<Bin>>& frames, std::size_t bins,
                                    std::size_t t) {
  std::vector<float> h(2 * bins * t, 0.0f);
  for (std::size_t k = 0; k < bins; ++k) {
    for (std::size_t slot = 0; slot < t; ++slot) {
      // slot t-1 is the newest frame, slot t-1-j the frame j pushes before it.
      const std::size_t back = t - 1 - slot;
      if (back >= frames.size()) continue;
      const Bin& b = frames[frames.size() - 1 - back][k];
      h[k * t + slot] = b.real();
      h[bins * t + k * t + slot] = b.imag();
    }
  }
  return h;
}

TEST(FrameHistory, PushesKeepTheLastTFramesOldestFirst) {
  constexpr std::size_t kBins = 5;
  for (std::size_t t : {1u, 3u}) {
    SCOPED_TRACE(t);
    ModelStorage s = ModelStorage::create(MemoryPlan{}, 2 * kBins * t, RunnerModel());
    std::vector<std::vector<Bin>> pushed;
    for (int f = 1; f <= 4; ++f) {
      std::vector<Bin> frame(kBins);
      for (std::size_t k = 0; k < kBins; ++k) frame[k] = Bin(10.0f * f + k, -100.0f * f - k);
      push_history_frame(s.history_values(), kBins, t, frame);
      pushed.push_back(frame);
      const std::vector<float> want = expected_history(pushed, kBins, t);
      const auto got = s.history_values();
      ASSERT_EQ(std::vector<float>(got.begin(), got.end()), want) << "after frame " << f;
    }
    // The network's view addresses [0, c, k, t] over the same values.
    const zirvo::tensor::Tensor view = s.history_view(kBins, t);
    EXPECT_EQ(view.rank, 4u);
    EXPECT_EQ(view.data, s.history.floats());
    for (std::size_t k = 0; k < kBins; ++k) {
      // With frames x1..x4 the newest slot holds x4 and, for T = 3, the oldest x2.
      EXPECT_EQ(view.data[k * view.strides[2] + (t - 1)], 40.0f + k);
      EXPECT_EQ(view.data[view.strides[1] + k * view.strides[2] + (t - 1)], -400.0f - k);
      EXPECT_EQ(view.data[k * view.strides[2]], t == 3 ? 20.0f + k : 40.0f + k);
    }
  }
}

TEST(FrameHistory, ResetZeroesTheHistoryAndLeavesTheArenasAlone) {
  constexpr std::size_t kBins = 4, kT = 3;
  ModelStorage s = ModelStorage::create(MemoryPlan{64, 256, 256}, 2 * kBins * kT, RunnerModel());
  std::vector<Bin> frame(kBins, Bin(1.5f, -2.5f));
  push_history_frame(s.history_values(), kBins, kT, frame);
  zirvo::tensor::Tensor slot = s.arenas->stack.alloc({4});
  const auto slot_count = s.arenas->stack.slot_count;
  const auto top = s.arenas->stack.top;
  s.clear_history();
  for (float v : s.history_values()) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(s.arenas->stack.slot_count, slot_count);
  EXPECT_EQ(s.arenas->stack.top, top);
  slot.release();
}

TEST(FrameHistory, PushAllocatesNothing) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "sanitizer owns malloc";
  constexpr std::size_t kBins = 481, kT = 5;
  ModelStorage s = ModelStorage::create(MemoryPlan{}, 2 * kBins * kT, RunnerModel());
  std::vector<Bin> frame(kBins, Bin(0.25f, 0.5f));
  qor_testing::CountingScope scope;
  for (int i = 0; i < 10; ++i) push_history_frame(s.history_values(), kBins, kT, frame);
  s.clear_history();
  EXPECT_EQ(scope.counts().allocations, 0u);
}

using FrameHistoryDeathTest = testing::Test;

TEST_F(FrameHistoryDeathTest, AFrameOfTheWrongLengthStops) {
  ModelStorage s = ModelStorage::create(MemoryPlan{}, 2 * 4 * 2, RunnerModel());
  std::vector<Bin> short_frame(3), long_frame(5);
  EXPECT_FATAL(push_history_frame(s.history_values(), 4, 2, short_frame),
               "history frame has 3 bins, the model takes 4");
  EXPECT_FATAL(push_history_frame(s.history_values(), 4, 2, long_frame),
               "history frame has 5 bins, the model takes 4");
}

TEST_F(FrameHistoryDeathTest, ZeroFramesAndAShortHistoryStop) {
  ModelStorage s = ModelStorage::create(MemoryPlan{}, 6, RunnerModel());
  std::vector<Bin> frame(4);
  EXPECT_FATAL(push_history_frame(s.history_values(), 4, 0, frame), "chunk size must be non-zero");
  EXPECT_FATAL(push_history_frame(s.history_values(), 4, 2, frame), "mid > len");
}

}  // namespace
}  // namespace model_runner
