#include "zirvo/src/tensor/tensor.h"

#include <gtest/gtest.h>

#include "tests/support/cpp/expect_fatal.h"

namespace {
TEST(TensorTest, Smoke) {
  auto t = zirvo::tensor::Tensor::zeros({3, 5});
  EXPECT_EQ(t.len, 15u);
}
}  // namespace
