// Tensor operations over arena memory run on the audio thread: they must never take memory
// from the system heap or a lock.

#include <gtest/gtest.h>

#include "tests/support/cpp/alloc_counter.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/ops/concat.h"
#include "zirvo/src/tensor/ops/copy.h"
#include "zirvo/src/tensor/ops/flatten.h"
#include "zirvo/src/tensor/ops/math.h"
#include "zirvo/src/tensor/ops/pad.h"
#include "zirvo/src/tensor/ops/permute.h"
#include "zirvo/src/tensor/ops/reshape.h"
#include "zirvo/src/tensor/ops/transpose.h"
#include "zirvo/src/tensor/ops/unsqueeze.h"
#include "zirvo/src/tensor/ops/view.h"
#include "zirvo/src/tensor/tensor.h"

namespace {

using zirvo::tensor::Tensor;
namespace ops = zirvo::tensor::ops;

TEST(RealTimeTest, ArenaTensorsAndLayoutOperationsAllocateNothing) {
  // Without working counters the zeros expected below would prove nothing.
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "allocation counting unavailable";
  // The arenas get their backing memory before counting begins, so only the work on top of them is
  // measured.
  auto set = zirvo::arena::OwnedArenaSet::create(1024, 1 << 18, 1 << 16);
  auto& arenas = *set;
  qor_testing::CountingScope scope;
  {
    Tensor x = arenas.heap.alloc_tensor({1, 2, 8, 70});
    for (uint64_t k = 0; k < x.len; ++k) x.data[k] = static_cast<float>(k);
    Tensor state = arenas.bump.alloc_zeroed_tensor({2, 16});
    Tensor p = ops::permute::permute(x, arenas, {0, 2, 3, 1});
    Tensor q = ops::permute::permute_to_heap(x, arenas, {3, 2, 1, 0});
    Tensor m = arenas.stack.alloc_2d(70, 80);
    Tensor mt = ops::transpose::transpose(m, arenas, 0, 1);
    Tensor g = ops::transpose::transpose(x, arenas, 1, 3);
    Tensor padded = ops::pad::pad(x, {1, 1, 2, 0}, arenas);
    Tensor joined = ops::concat::concat(arenas, x, x, 1);
    // The range 1 to -1 leaves out the first and last of 70 columns, so the view is [1, 2, 3, 68],
    // the shape that copy needs.
    Tensor view = ops::view::slice_view(x, {{0, 1}, {0, 2}, {2, 5}, {1, -1}});
    Tensor copy = arenas.stack.alloc({1, 2, 3, 68});
    ops::copy::copy_strided(copy, view);
    ops::math::add_assign(copy, view);
    // copy holds 408 values, so -1 resolves to 408 / 68 = 6.
    ops::reshape::reshape(copy, {1, 1, -1, 68});
    zirvo::tensor::shape::Shape::squeeze(copy, 0);
    ops::unsqueeze::unsqueeze(copy, 0);
    ops::flatten::flatten(x);
    // Releases run in reverse order of creation, which returns stack slots from the top down.
    copy.release();
    joined.release();
    padded.release();
    g.release();
    mt.release();
    m.release();
    q.release();
    p.release();
    x.release();
  }
  // Read after the releases, so they are counted too, and before the expectations, whose own
  // allocations must not be.
  const auto counts = scope.counts();
  EXPECT_EQ(counts.allocations, 0u);
  EXPECT_EQ(counts.locks, 0u);
  // Both arenas must be empty again, so no operation kept a temporary.
  EXPECT_EQ(arenas.stack.top, 0u);
  EXPECT_EQ(arenas.heap.used, 0u);
}

}  // namespace
