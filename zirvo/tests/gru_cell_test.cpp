/*
 * Compares the GRU cell at the runnable levels with a scalar emulation of its rounding steps, with
 * the formula in double and with results worked out by hand. The pre-activations `gx` and `gh`
 * hold rows of three blocks, for the gates r, z and n, each `hidden` wide, and the cell updates
 * `h` in place. Test data flows from `make_case` through `emulate`, which gives the expected state
 * for the plain and the fused sequence; the level decides which one applies. The remaining tests
 * cover saturation, incomplete rows and sizes that stop the process.
 */
#include "zirvo/src/layers/gru_cell.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/cpp/expect_fatal.h"
#include "zirvo/tests/kernel_test_util.h"

namespace {

using zirvo::layers::gru::gru_cell_at;
using zirvo::layers::gru::GruBiases;
using zirvo_test::runnable_levels;
using zirvo_test::same_value;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float from_bits(uint32_t bits) { return std::bit_cast<float>(bits); }

// The cell's exponential and gate sequence, one value at a time, from the constants' bit
// patterns. `fused` selects the fused multiply-add steps of levels 2 and 3.
struct Emulation {
  bool fused;

  // The fused form rounds once, after the addition; the plain form rounds the product and then the
  // sum. This is why the two sequences can differ in the last bits.
  float madd(float a, float b, float c) const { return fused ? std::fma(a, b, c) : a * b + c; }

  // Clamps y, splits it into a whole number k of powers of two and a small remainder u, evaluates
  // a polynomial in u and scales by 2^k. The order of operations is part of the expected result,
  // so regrouping a line can change bits.
  float e(float y) const {
    // The comparison must keep this form: testing whether y is below the bound would be false for
    // NaN and let it through.
    y = y > from_bits(0xC2AE0000) ? y : from_bits(0xC2AE0000);  // NaN gives the bound
    y = y < from_bits(0x42B00000) ? y : from_bits(0x42B00000);
    const float k = std::nearbyint(y * from_bits(0x3FB8AA3B));
    float u;
    // The remainder is taken off in two steps, a large part and then a small correction, which
    // keeps low bits that a single subtraction would lose.
    if (fused) {
      u = std::fma(k, -from_bits(0x3F318000), y);
      u = std::fma(k, from_bits(0x395E8083), u);
    } else {
      u = (y - k * from_bits(0x3F318000)) + k * from_bits(0x395E8083);
    }
    float p = madd(from_bits(0x39506967), u, from_bits(0x3AB743CE));
    p = madd(p, u, from_bits(0x3C088908));
    p = madd(p, u, from_bits(0x3D2AA9C1));
    p = madd(p, u, from_bits(0x3E2AAAAA));
    p = madd(p, u, from_bits(0x3F000000));
    const float uu = u * u;
    // Adding k to the exponent field of 1.0 builds 2^k without a multiplication: k = 0 gives 1.0,
    // and k = 1 gives 0x40000000, which is 2.0. The clamp above keeps k within a range where this
    // works.
    const float scale = std::bit_cast<float>((static_cast<int32_t>(k) << 23) + 0x3F800000);
    return (madd(uu, p, u) + 1.0f) * scale;
  }

  // The `a` arguments come from `gx` and the `b` arguments from `gh`; they stay apart because r
  // scales only the hidden part of the candidate. A NaN sum reaches `e` as its lower bound, so the
  // gate becomes 1 instead of NaN.
  float cell(float ar, float az, float an, float br, float bz, float bn, float h) const {
    const float r = 1.0f / (1.0f + e(-(ar + br)));
    const float z = 1.0f / (1.0f + e(-(az + bz)));
    const float a = madd(r, bn, an);
    // Uses tanh(a) = 2 * sigmoid(2a) - 1. For a = 0, e gives 1, q is 0.5 and n is exactly 0.
    const float q = 1.0f / (1.0f + e(-2.0f * a));
    const float n = madd(2.0f, q, -1.0f);
    // Equal to (1 - z) * n + z * h, but written with one multiply-add; the other form would round
    // differently.
    return madd(h - n, z, n);
  }
};

struct Case {
  std::vector<float> gx, gh, bih, bhh, h;
};

Case make_case(uint64_t hidden, uint64_t rows, uint32_t seed) {
  Case c;
  c.gx = zirvo_test::random_values(rows * 3 * hidden, seed, -6.0f, 6.0f);
  c.gh = zirvo_test::random_values(rows * 3 * hidden, seed + 1, -6.0f, 6.0f);
  c.bih = zirvo_test::random_values(3 * hidden, seed + 2);
  c.bhh = zirvo_test::random_values(3 * hidden, seed + 3);
  c.h = zirvo_test::random_values(rows * hidden, seed + 4, -1.0f, 1.0f);
  // Values that reach the clamps and NaN handling.
  const float specials[] = {kNaN, 1e30f, -1e30f, 100.0f, -100.0f, 0.0f, -0.0f, 44.0f, -44.0f};
  // The bound 9 * 5 keeps i / 5 below 9, the number of specials. Small cases take fewer: hidden 1
  // with 3 rows has 9 values, so only indices 0 and 5 are replaced.
  for (size_t i = 0; i < c.gx.size() && i < 9 * 5; i += 5) c.gx[i] = specials[i / 5];
  // Another start and stride, so the specials in `gh` mostly meet ordinary values in `gx`, and in
  // other gates.
  for (size_t i = 2; i < c.gh.size() && i < 9 * 7; i += 7) c.gh[i] = specials[(i / 7) % 9];
  return c;
}

std::vector<float> emulate(const Case& c, uint64_t hidden, uint64_t rows, bool biased, bool fused) {
  const Emulation em{fused};
  std::vector<float> h = c.h;
  for (uint64_t row = 0; row < rows; ++row)
    for (uint64_t j = 0; j < hidden; ++j) {
      float v[6];
      for (int g = 0; g < 3; ++g) {
        // Row, then gate, then lane: with hidden 5, row 1, gate 2 and lane 3 the index is 15 + 10
        // + 3 = 28.
        v[g] = c.gx[row * 3 * hidden + g * hidden + j];
        v[3 + g] = c.gh[row * 3 * hidden + g * hidden + j];
        // Each bias joins its own side before the sides are summed. Summing in another order would
        // round differently, and for n the hidden bias has to be scaled by r as well.
        if (biased) {
          v[g] = v[g] + c.bih[g * hidden + j];
          v[3 + g] = v[3 + g] + c.bhh[g * hidden + j];
        }
      }
      float& hv = h[row * hidden + j];
      hv = em.cell(v[0], v[1], v[2], v[3], v[4], v[5], hv);
    }
  return h;
}

TEST(GruCell, EveryLevelFollowsItsRoundingSequence) {
  for (uint64_t hidden : {1u, 3u, 5u, 8u, 13u, 16u, 17u, 40u, 67u}) {
    for (bool biased : {false, true}) {
      const uint64_t rows = 3;
      const Case c = make_case(hidden, rows, 100 + uint32_t(hidden));
      const auto plain = emulate(c, hidden, rows, biased, false);
      const auto fused = emulate(c, hidden, rows, biased, true);
      // With 13 * 3 = 39 or more values the two sequences must disagree somewhere; otherwise a
      // level using the wrong one would go unnoticed. Smaller cases may agree by chance.
      if (hidden >= 13) {
        size_t differ = 0;
        for (size_t i = 0; i < plain.size(); ++i) differ += same_value(plain[i], fused[i]) ? 0 : 1;
        EXPECT_GT(differ, 0u) << "the two rounding sequences should differ somewhere";
      }
      const GruBiases biases{c.bih, c.bhh};
      for (uint8_t level : runnable_levels()) {
        SCOPED_TRACE(testing::Message()
                     << "level " << int(level) << " hidden " << hidden << " biased " << biased);
        std::vector<float> h = c.h;
        // The biases are built in both cases, but a null pointer is what tells the cell to leave
        // them out.
        gru_cell_at(level, c.gx, c.gh, biased ? &biases : nullptr, h, hidden);
        const auto& expected = (level == 2 || level == 3) ? fused : plain;
        for (size_t i = 0; i < h.size(); ++i) {
          ASSERT_TRUE(same_value(h[i], expected[i])) << i << ": " << h[i] << " vs " << expected[i];
          ASSERT_TRUE(std::isfinite(h[i])) << i;  // NaN pre-activations saturate their gate
        }
      }
    }
  }
}

TEST(GruCell, CloseToTheExactGruFormula) {
  const uint64_t hidden = 24;
  const auto gx = zirvo_test::random_values(3 * hidden, 7, -8.0f, 8.0f);
  const auto gh = zirvo_test::random_values(3 * hidden, 8, -8.0f, 8.0f);
  const auto h0 = zirvo_test::random_values(hidden, 9, -1.0f, 1.0f);
  for (uint8_t level : runnable_levels()) {
    std::vector<float> h = h0;
    gru_cell_at(level, gx, gh, nullptr, h, hidden);
    for (uint64_t j = 0; j < hidden; ++j) {
      // Widening one operand makes the sum itself double, so the reference has no float rounding
      // in its pre-activations.
      const double r = 1.0 / (1.0 + std::exp(-(double(gx[j]) + gh[j])));
      const double z = 1.0 / (1.0 + std::exp(-(double(gx[hidden + j]) + gh[hidden + j])));
      const double n = std::tanh(double(gx[2 * hidden + j]) + r * gh[2 * hidden + j]);
      EXPECT_NEAR(h[j], (1.0 - z) * n + z * h0[j], 2e-6) << "level " << int(level) << " lane " << j;
    }
  }
}

TEST(GruCell, SaturationAndZeroPreActivations) {
  const uint64_t hidden = 4;
  for (uint8_t level : runnable_levels()) {
    // All pre-activations 0: r = z = 0.5, n = 0, so h becomes exactly h / 2.
    std::vector<float> zeros(3 * hidden, 0.0f);
    std::vector<float> h = {1.0f, -3.0f, 0.25f, 7.0f};
    gru_cell_at(level, zeros, zeros, nullptr, h, hidden);
    EXPECT_EQ(h, (std::vector<float>{0.5f, -1.5f, 0.125f, 3.5f}));
    // A NaN in the update gate makes z = 1: the state is kept.
    std::vector<float> gx(3 * hidden, 0.0f);
    // Offset `hidden` is the start of the z block; r and n keep their zeros.
    for (uint64_t j = 0; j < hidden; ++j) gx[hidden + j] = kNaN;
    h = {1.0f, -3.0f, 0.25f, 7.0f};
    gru_cell_at(level, gx, zeros, nullptr, h, hidden);
    EXPECT_EQ(h, (std::vector<float>{1.0f, -3.0f, 0.25f, 7.0f}));
    // Huge candidate pre-activations give n = +-1 exactly; z from -1e6 is about 6.05e-39.
    std::vector<float> big = {0, 0, 0, 0, -1e6f, -1e6f, -1e6f, -1e6f, 1e6f, -1e6f, 1e6f, -1e6f};
    h = {0.0f, 0.0f, 0.0f, 0.0f};
    // The starting state is 0, so the result is n - n * z, and with z this small it rounds to n
    // itself.
    gru_cell_at(level, big, zeros, nullptr, h, hidden);
    EXPECT_EQ(h, (std::vector<float>{1.0f, -1.0f, 1.0f, -1.0f}));
  }
}

TEST(GruCell, OnlyWholeRowsChangeAndNothingAfterThem) {
  // hidden 5 (not a multiple of any vector width), gx with 2 rows, gh with 3, h with 4 rows:
  // two rows change.
  const uint64_t hidden = 5;
  // Four values beyond two full rows: 34 / 15 gives 2 rows, fewer than the 3 in `gh` and the 4 in
  // `h`, so `gx` sets the count.
  const auto gx = zirvo_test::random_values(2 * 3 * hidden + 4, 1);
  const auto gh = zirvo_test::random_values(3 * 3 * hidden, 2);
  const auto h0 = zirvo_test::random_values(4 * hidden + 3, 3);
  // One value longer than three gates need: a longer bias is accepted, a shorter one stops, as the
  // death test below shows.
  const std::vector<float> zero_bias(3 * hidden + 1, 0.0f);
  const GruBiases zeros{zero_bias, zero_bias};
  for (uint8_t level : runnable_levels()) {
    std::vector<float> h = h0;
    gru_cell_at(level, gx, gh, nullptr, h, hidden);
    // Works in both directions: lanes 0 to 9 must change and the other 13 must not.
    for (size_t i = 0; i < h.size(); ++i) EXPECT_EQ(h[i] != h0[i], i < 2 * hidden) << i;
    // Biases of zeros give the same result as no biases.
    std::vector<float> hb = h0;
    gru_cell_at(level, gx, gh, &zeros, hb, hidden);
    for (size_t i = 0; i < h.size(); ++i) EXPECT_TRUE(same_value(h[i], hb[i])) << i;
  }
}

TEST(GruCellDeath, BadSizesStop) {
  // Six values are one row of three gates at hidden 2, so the bias of five is the one size that
  // does not fit.
  std::vector<float> g(6), h(2), short_bias(5);
  const GruBiases biases{short_bias, short_bias};
  EXPECT_FATAL(zirvo::layers::gru::gru_cell(g, g, nullptr, h, 0), "attempt to divide by zero");
  EXPECT_FATAL(zirvo::layers::gru::gru_cell(g, g, &biases, h, 2),
               "index out of range: GRU bias shorter than three gates");
}

}  // namespace
