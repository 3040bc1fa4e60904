/*
 * Pins down the ring buffer's contract with small traced cases, then compares it with a std::deque
 * over long random sequences, and finally checks the delay line built on it. A ring starts with a
 * prefill of zeros, and that prefill is what becomes the delay. Pushes and pops that do not fit
 * whole still move what they can and return false, while the delay line treats a short push as
 * fatal. Read and write positions run over twice the capacity, which lets every slot be used.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "core/qor-dsp/src/delay_line.h"
#include "core/qor-dsp/src/local_ring_buffer.h"
#include "tests/support/cpp/expect_fatal.h"

namespace {

using qor_dsp::processors::delay::DelayLine;
using qor_dsp::ringbuffer::local::LocalRingBuffer;

TEST(LocalRingBuffer, PrefilledRingOfFourPushesOnePopsThree) {
  LocalRingBuffer<float> ring;
  // Capacity 4 with three zeros already stored, which leaves one free slot.
  ring.resize(4, 3);
  EXPECT_EQ(ring.stored(), 3u);
  EXPECT_EQ(ring.free(), 1u);

  const std::vector<float> in = {7.f, 8.f};
  EXPECT_FALSE(ring.push(in));  // only the 7 fits
  EXPECT_EQ(ring.stored(), 4u);

  std::vector<float> out(4, -1.f);
  // The prefilled zeros come out before the 7. The -1 in the fourth place shows that nothing is
  // written past the requested span.
  ASSERT_TRUE(ring.pop(std::span(out).first(3)));
  EXPECT_EQ(out, (std::vector<float>{0.f, 0.f, 0.f, -1.f}));
  // One left (the 7); asking for four copies it and reports failure.
  out.assign(4, -1.f);
  EXPECT_FALSE(ring.pop(out));
  EXPECT_EQ(out, (std::vector<float>{7.f, -1.f, -1.f, -1.f}));
  EXPECT_EQ(ring.stored(), 0u);
}

// Equal positions mean empty. A full ring of three has its positions three apart in a range of
// six, so all three slots can be used without confusing the two states.
TEST(LocalRingBuffer, FullAndEmptyDifferWithoutSpareSlot) {
  LocalRingBuffer<float> ring;
  ring.resize(3, 0);
  const std::vector<float> in = {1.f, 2.f, 3.f};
  EXPECT_TRUE(ring.push(in));
  EXPECT_EQ(ring.stored(), 3u);
  EXPECT_EQ(ring.free(), 0u);
  // A push into a full ring stores nothing. The pop below then returns the first three values,
  // which shows that the oldest one was not overwritten.
  EXPECT_FALSE(ring.push(std::vector<float>{4.f}));
  std::vector<float> out(3);
  EXPECT_TRUE(ring.pop(out));
  EXPECT_EQ(out, in);
  EXPECT_EQ(ring.stored(), 0u);
}

TEST(LocalRingBuffer, PositionsWrapAtTwiceTheCapacity) {
  constexpr std::size_t kCapacity = 5;
  LocalRingBuffer<float> ring;
  ring.resize(kCapacity, 0);
  float value = 0.f;
  for (std::size_t i = 0; i < 2 * kCapacity; ++i) {
    float one = static_cast<float>(i);
    ASSERT_TRUE(ring.push(std::span(&one, 1)));
    // With capacity 5 the write position counts 1 to 9 and then returns to 0, although the storage
    // itself wraps at 5.
    EXPECT_EQ(ring.write_position(), (i + 1) % (2 * kCapacity));
    ASSERT_TRUE(ring.pop(std::span(&value, 1)));
    EXPECT_EQ(value, one);
  }
  EXPECT_EQ(ring.read_position(), 0u);
  EXPECT_EQ(ring.write_position(), 0u);
}

TEST(LocalRingBuffer, ClearRestoresThePrefill) {
  LocalRingBuffer<float> ring;
  ring.resize(8, 2);
  ASSERT_TRUE(ring.push(std::vector<float>{1.f, 2.f, 3.f}));
  // Drops the three pushed values and stores the two zeros again, so the ring is as it was just
  // after resize and not empty.
  ring.clear();
  std::vector<float> out(3, -1.f);
  EXPECT_FALSE(ring.pop(out));
  EXPECT_EQ(out, (std::vector<float>{0.f, 0.f, -1.f}));
}

TEST(LocalRingBuffer, WithoutStorageNothingFitsAndNothingIsStored) {
  LocalRingBuffer<float> ring;
  EXPECT_FALSE(ring.has_storage());
  EXPECT_FALSE(ring.push(std::vector<float>{1.f}));
  float out = 0.f;
  EXPECT_FALSE(ring.pop(std::span(&out, 1)));
  ring.clear();
  EXPECT_EQ(ring.stored(), 0u);
}

// The deque is the model: each operation works out from it how much should move, applies that to
// both, and the sizes and position bounds are compared after each step.
TEST(LocalRingBuffer, RandomOperationsMatchAQueue) {
  // Mixed pushes, pops, peeks, discards and clears of random sizes against std::deque.
  std::mt19937 rng(1234);
  for (std::size_t capacity : {1u, 2u, 7u, 64u}) {
    const std::size_t prefill = capacity / 2;
    LocalRingBuffer<std::complex<float>> ring;
    ring.resize(capacity, prefill);
    std::deque<std::complex<float>> model(prefill, 0.f);
    float counter = 1.f;
    for (int step = 0; step < 4000; ++step) {
      // Sizes run from 0, which succeeds without moving anything, to capacity + 1, which can never
      // be met in full.
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, capacity + 1)(rng);
      switch (std::uniform_int_distribution<int>(0, 9)(rng)) {
        case 0:
        case 1:
        case 2:
        case 3: {
          std::vector<std::complex<float>> in(n);
          // Each element is a new value with its negative as imaginary part, so a lost, repeated
          // or reordered element shows up. The counter stays far below 2^24, so adding 1 to the
          // float remains exact.
          for (auto& v : in) v = {counter, -counter}, counter += 1.f;
          // A push that does not fit keeps the first elements of the input and drops the rest. The
          // model takes the same leading part.
          const std::size_t fits = std::min(n, capacity - model.size());
          EXPECT_EQ(ring.push(in), fits == n);
          model.insert(model.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(fits));
          break;
        }
        case 4:
        case 5:
        case 6: {
          std::vector<std::complex<float>> out(n, {-1.f, -1.f});
          const std::size_t got = std::min(n, model.size());
          EXPECT_EQ(ring.pop(out), got == n);
          for (std::size_t i = 0; i < got; ++i) {
            ASSERT_EQ(out[i], model.front());
            model.pop_front();
          }
          break;
        }
        // A peek copies from the oldest element on and removes nothing, so the model is left as it
        // is.
        case 7: {
          std::vector<std::complex<float>> out(n);
          const std::size_t got = ring.peek(out);
          ASSERT_EQ(got, std::min(n, model.size()));
          for (std::size_t i = 0; i < got; ++i) ASSERT_EQ(out[i], model[i]);
          break;
        }
        case 8: {
          const std::size_t got = ring.discard(n);
          ASSERT_EQ(got, std::min(n, model.size()));
          model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(got));
          break;
        }
        // Clears only when 9 is drawn on a step divisible by 7, about once in 70 steps, so the
        // ring has time to become full and to wrap in between.
        default:
          if (step % 7 == 0) {
            ring.clear();
            model.assign(prefill, 0.f);
          }
      }
      ASSERT_EQ(ring.stored(), model.size());
      ASSERT_EQ(ring.free(), capacity - model.size());
      ASSERT_LT(ring.read_position(), 2 * capacity);
      ASSERT_LT(ring.write_position(), 2 * capacity);
    }
  }
}

// The prefill must be strictly smaller than the capacity. That also rules out a capacity of 0,
// since no prefill is below it.
TEST(LocalRingBufferDeath, PrefillMustBeSmallerThanCapacity) {
  LocalRingBuffer<float> ring;
  EXPECT_FATAL(ring.resize(4, 4), "assertion failed: latency < capacity");
  EXPECT_FATAL(ring.resize(0, 0), "assertion failed: latency < capacity");
}

// The block is replaced in place by the samples from three positions earlier. The 2, 3 and 4 stay
// in the line between the calls and open the second block. The fill peaks at 3 + 4 = 7 of 8.
TEST(DelayLine, DelaysByThePrefillAcrossCalls) {
  DelayLine line;
  line.resize(8, 3);
  std::vector<float> block = {1.f, 2.f, 3.f, 4.f};
  line.process(block);
  EXPECT_EQ(block, (std::vector<float>{0.f, 0.f, 0.f, 1.f}));
  block = {5.f, 6.f, 7.f, 8.f};
  line.process(block);
  EXPECT_EQ(block, (std::vector<float>{2.f, 3.f, 4.f, 5.f}));
  // Drops the held 6, 7 and 8 and restores three zeros, so no old samples leak into the next
  // block.
  line.clear();
  block = {9.f, 10.f, 11.f, 12.f};
  line.process(block);
  EXPECT_EQ(block, (std::vector<float>{0.f, 0.f, 0.f, 9.f}));
}

// The whole block is pushed before anything is popped, so the capacity must hold the delay plus
// the block, not just the larger of the two.
TEST(DelayLineDeath, StopsWhenTheBlockDoesNotFitOrTheLineIsUnsized) {
  std::vector<float> block(6, 1.f);
  EXPECT_FATAL(
      {
        DelayLine line;
        line.resize(8, 3);
        line.process(block);  // 3 + 6 > 8
      },
      "assertion failed: self.rb.push(samples)");
  // A line that was never resized has no storage, so its push fails through the same assertion.
  EXPECT_FATAL(
      {
        DelayLine line;
        line.process(block);
      },
      "assertion failed: self.rb.push(samples)");
}

}  // namespace
