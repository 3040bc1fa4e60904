#include "core/qor-processor/src/block_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/qor-dsp/src/local_ring_buffer.h"

namespace {

using qor_dsp::ringbuffer::local::LocalRingBuffer;
using qor_processor::block_adapter::block_latency;
using qor_processor::block_adapter::BlockAdapter;
using qor_processor::block_adapter::ConfigureError;

TEST(BlockAdapter, LatencyTable) {
  struct Row {
    std::size_t block, hop;
    bool variable;
    std::size_t latency;
  };
  for (const Row& row :
       {Row{480, 480, false, 0}, Row{512, 480, false, 448}, Row{160, 480, false, 320},
        Row{441, 441, false, 0}, Row{480, 480, true, 479}, Row{512, 441, false, 440},
        Row{960, 480, false, 0}, Row{1, 1, true, 0}}) {
    LocalRingBuffer<float> ring;
    BlockAdapter adapter;
    ASSERT_FALSE(adapter.configure(ring, row.block, row.hop, row.variable).has_value());
    EXPECT_EQ(adapter.latency(), row.latency) << row.block << " " << row.hop << " " << row.variable;
    EXPECT_EQ(ring.capacity(), row.block + row.latency);
    EXPECT_EQ(ring.stored(), 0u);
    EXPECT_EQ(adapter.hop_buffer().size(), row.hop);
    EXPECT_TRUE(std::all_of(adapter.hop_buffer().begin(), adapter.hop_buffer().end(),
                            [](float v) { return v == 0.0f; }));
  }
}

TEST(BlockAdapter, ClosedFormEqualsBruteForceForAllSizesUpTo600) {
  // Brute force: walk the residues the input ring is left with after 1, 2, ... blocks until
  // they cycle back to 0, and take the largest.
  for (std::size_t h = 1; h <= 600; ++h) {
    for (std::size_t b = 1; b <= 600; ++b) {
      std::size_t largest = 0;
      for (std::size_t r = b % h; r != 0; r = (r + b) % h) largest = std::max(largest, r);
      ASSERT_EQ(block_latency(b, h, false), largest) << "B=" << b << " H=" << h;
    }
    ASSERT_EQ(block_latency(1 + h % 7, h, true), h - 1);
  }
}

TEST(BlockAdapter, ZeroSizesFailWithoutTouchingTheRing) {
  LocalRingBuffer<float> ring;
  ring.resize(10, 2);
  BlockAdapter adapter;
  EXPECT_EQ(adapter.configure(ring, 0, 480, false), ConfigureError::ZeroBlockSize);
  EXPECT_EQ(adapter.configure(ring, 480, 0, true), ConfigureError::ZeroHop);
  // A block size whose ring capacity B + L overflows is refused, not wrapped.
  EXPECT_EQ(adapter.configure(ring, std::numeric_limits<std::size_t>::max(), 480, false),
            ConfigureError::BlockTooLarge);
  EXPECT_EQ(adapter.configure(ring, std::numeric_limits<std::size_t>::max() - 500, 480, true),
            ConfigureError::BlockTooLarge);
  EXPECT_EQ(ring.capacity(), 10u);
  EXPECT_EQ(ring.stored(), 2u);
  EXPECT_EQ(adapter.block_size(), 0u);
  EXPECT_EQ(adapter.hop(), 0u);
  EXPECT_TRUE(adapter.hop_buffer().empty());
}

// One caller block through input ring, hops and output ring, as the real-time process call
// does it. Returns false on any under- or overflow.
struct Simulation {
  Simulation(std::size_t block, std::size_t hop, bool variable) {
    EXPECT_FALSE(adapter.configure(input, block, hop, variable).has_value());
    output.resize(block + adapter.latency(), adapter.latency());
  }

  bool process(std::span<float> samples) {
    if (!input.push(samples)) return false;
    while (input.stored() >= adapter.hop()) {
      if (!input.pop(adapter.hop_buffer())) return false;
      for (float& v : adapter.hop_buffer()) v = -v;  // the "processing" of a hop
      if (!output.push(adapter.hop_buffer())) return false;
    }
    min_slack = std::min(min_slack, output.stored() - std::min(output.stored(), samples.size()));
    return output.pop(samples);
  }

  LocalRingBuffer<float> input, output;
  BlockAdapter adapter;
  std::size_t min_slack = std::numeric_limits<std::size_t>::max();
};

TEST(BlockAdapter, RandomBlocksNeverUnderOrOverflowAndDelayByTheLatency) {
  std::mt19937 rng(77);
  for (int config = 0; config < 300; ++config) {
    const std::size_t hop = std::uniform_int_distribution<std::size_t>(1, 600)(rng);
    const std::size_t block = std::uniform_int_distribution<std::size_t>(1, 1300)(rng);
    const bool variable = config % 2 == 1;
    Simulation sim(block, hop, variable);
    const std::size_t latency = sim.adapter.latency();

    std::vector<float> sent, received;
    float next = 1.0f;
    // Enough fixed blocks to visit every residue (at most H of them).
    const std::size_t blocks = variable ? 60 : hop / std::gcd(block, hop) + 2;
    for (std::size_t i = 0; i < blocks; ++i) {
      std::size_t n = block;
      if (variable) {
        // Mostly random lengths, with empty and full blocks mixed in.
        const int pick = std::uniform_int_distribution<int>(0, 9)(rng);
        n = pick == 0   ? 0
            : pick == 1 ? block
                        : std::uniform_int_distribution<std::size_t>(1, block)(rng);
      }
      std::vector<float> samples(n);
      for (float& v : samples) v = next++;
      sent.insert(sent.end(), samples.begin(), samples.end());
      ASSERT_TRUE(sim.process(samples))
          << "B=" << block << " H=" << hop << " variable=" << variable;
      received.insert(received.end(), samples.begin(), samples.end());
    }
    for (std::size_t t = 0; t < received.size(); ++t) {
      const float expected = t < latency ? 0.0f : -sent[t - latency];
      ASSERT_EQ(received[t], expected) << "B=" << block << " H=" << hop << " t=" << t;
    }
    // The latency is the smallest that works: with fixed blocks some block finds the output
    // ring holding exactly the block and nothing more.
    if (!variable) {
      EXPECT_EQ(sim.min_slack, 0u) << "B=" << block << " H=" << hop;
    }
  }
}

}  // namespace
