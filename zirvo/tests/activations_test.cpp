/*
 * Checks the activation functions against the scalar formulas written out in formula(). One test
 * sends a shared input list through the kinds at indices 0 to 6 and compares bit patterns, with a
 * substitute expectation where the tanh formula overflows. The other tests pin results at signed
 * zeros, NaN and large magnitudes, tanh saturation, and the mapping from model-file index to kind
 * and name.
 */
#include "zirvo/src/tensor/ops/activations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "zirvo/tests/kernel_test_util.h"

namespace {

namespace act = zirvo::tensor::ops::activations;
using act::Activation;
using zirvo_test::same_value;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The formulas, written out in single precision in the order given for each kind.
float formula(Activation kind, float x) {
  switch (kind) {
    // NaN > 0 is false, so ReLU turns NaN into 0, and -0.0 comes out as +0.0.
    case Activation::ReLU: return x > 0.0f ? x : 0.0f;
    case Activation::LeakyReLU: return x > 0.0f ? x : x * 0.01f;
    case Activation::GELU: {
      const float e = std::erf(x * 0.70710677f);
      return (e + 1.0f) * (x * 0.5f);
    }
    case Activation::Sigmoid: {
      const float d = std::exp(-x) + 1.0f;
      return 1.0f / d;
    }
    case Activation::SiLU: {
      const float d = std::exp(-x) + 1.0f;
      const float s = 1.0f / d;
      return s * x;
    }
    case Activation::Tanh: {
      const float e = std::exp(x), g = std::exp(-x);
      const float num = e - g, den = e + g;
      return num / den;
    }
    case Activation::Linear: return x;
  }
  return x;
}

// 100 and -100 push one exponential past the float range, while 88 and -88 stay just inside it;
// 1e-40 is subnormal.
const std::vector<float> kInputs = {-0.0f,
                                    0.0f,
                                    kNaN,
                                    100.0f,
                                    -100.0f,
                                    1.0f,
                                    -1.0f,
                                    0.5f,
                                    -3.25f,
                                    1e-8f,
                                    -1e-8f,
                                    7.5f,
                                    -20.0f,
                                    88.0f,
                                    -88.0f,
                                    1e-40f,
                                    std::numeric_limits<float>::infinity()};

TEST(Activations, EveryKindIsItsFormulaBitForBit) {
  for (uint64_t index = 0; index < 7; ++index) {
    const Activation kind = *act::activation_from_index(index);
    // apply_values works in place, so it gets a copy and kInputs keeps the arguments for
    // formula().
    std::vector<float> values = kInputs;
    act::apply_values(values, kind);
    for (size_t i = 0; i < values.size(); ++i) {
      const float x = kInputs[i];
      float expected = formula(kind, x);
      // At x = 100 the formula is inf / inf, which is NaN, though the limit is 1. A NaN input is
      // excluded here and must stay NaN.
      if (kind == Activation::Tanh && std::isnan(expected) && !std::isnan(x)) {
        expected = x > 0 ? 1.0f : -1.0f;  // saturated where the formula overflows
      }
      EXPECT_TRUE(same_value(values[i], expected))
          << act::activation_name(kind) << "(" << x << ") = " << values[i] << ", want " << expected;
    }
  }
}

TEST(Activations, EdgeValues) {
  std::vector<float> v = {-1.0f, -0.0f, 0.0f, 2.0f, kNaN};
  act::relu_values(v);
  // The sign is tested apart because == in the next check treats -0.0 and 0.0 as equal.
  for (size_t i = 0; i < v.size(); ++i) EXPECT_FALSE(std::signbit(v[i])) << i;
  EXPECT_EQ(v, (std::vector<float>{0.0f, 0.0f, 0.0f, 2.0f, 0.0f}));

  EXPECT_EQ(act::leaky_relu_value(-2.0f), -2.0f * 0.01f);
  EXPECT_TRUE(std::isnan(act::leaky_relu_value(kNaN)));
  EXPECT_EQ(act::gelu_value(0.0f), 0.0f);
  EXPECT_NEAR(act::gelu_value(1.0f), 0.8413447, 1e-6);
  // exp(100) overflows to infinity, so 1 / inf gives exactly 0.
  EXPECT_EQ(act::sigmoid_value(-100.0f), 0.0f);
  EXPECT_EQ(act::sigmoid_value(100.0f), 1.0f);
  EXPECT_TRUE(std::isnan(act::tanh_value(kNaN)));
}

TEST(Activations, TanhSaturatesWhereExpOverflows) {
  // The largest float is about exp(88.72), so 88.8 lies just past the overflow.
  for (float x : {88.8f, 89.0f, 100.0f, 1e10f, std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(act::tanh_value(x), 1.0f) << x;
    EXPECT_EQ(act::tanh_value(-x), -1.0f) << -x;
  }
  // Below the overflow the formula holds and is already at its bound.
  EXPECT_EQ(act::tanh_value(88.0f), 1.0f);
  // exp(-88) is lost in rounding beside exp(88), so numerator and denominator have equal magnitude
  // and the quotient is exact.
  EXPECT_EQ(act::tanh_value(-88.0f), -1.0f);
  EXPECT_NEAR(act::tanh_value(0.5f), std::tanh(0.5), 1e-7);
}

TEST(Activations, NamesAndModelFileIndices) {
  const char* names[] = {"ReLU", "LeakyReLU", "GELU", "Sigmoid", "SiLU", "Tanh", "Linear"};
  for (uint64_t i = 0; i < 7; ++i) {
    ASSERT_TRUE(act::activation_from_index(i).has_value());
    EXPECT_EQ(act::activation_name(*act::activation_from_index(i)), names[i]);
  }
  EXPECT_FALSE(act::activation_from_index(7).has_value());
  // The low 32 bits of 2^40 are zero, so an index cut to 32 bits would pass as 0, which is ReLU.
  EXPECT_FALSE(act::activation_from_index(uint64_t{1} << 40).has_value());
}

}  // namespace
