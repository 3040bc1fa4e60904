/*
 * Pins padding, concatenation and in-place addition of tensors to exact values, using small
 * tables, random shapes checked by a naive index walk, and the messages of fatal stops. Sources
 * are filled with counting numbers, so a misplaced element shows up as a wrong value. Results of
 * pad and concat live in the stack arena of a set sized by the test, while add_assign writes into
 * its first operand. Shapes and strides are compared in four slots, with leading ones for lower
 * ranks.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "tests/support/cpp/expect_fatal.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/ops/concat.h"
#include "zirvo/src/tensor/ops/math.h"
#include "zirvo/src/tensor/ops/pad.h"
#include "zirvo/src/tensor/tensor.h"

namespace {

using zirvo::arena::OwnedArenaSet;
using zirvo::tensor::Tensor;
using zirvo::tensor::TensorStorage;
using zirvo::tensor::ops::concat::concat;
using zirvo::tensor::ops::math::add_assign;
using zirvo::tensor::ops::pad::pad;
using zirvo::tensor::ops::pad::Padding;
using zirvo::tensor::shape::Shape;
using zirvo::tensor::strides::Strides;
using Slots = std::array<uint64_t, 4>;

// The values count up in storage order, which for the contiguous tensor from zeros is row-major
// order. Starting at 1 or more keeps source elements distinct from padding zeros.
Tensor iota_tensor(std::initializer_list<uint64_t> extents, float first = 1.0f) {
  Tensor t = Tensor::zeros(extents);
  std::iota(t.data, t.data + t.len, first);
  return t;
}

// Reads len values straight from storage and ignores strides, so it is meaningful for contiguous
// tensors only.
std::vector<float> values(const Tensor& t) { return std::vector<float>(t.data, t.data + t.len); }

// ---- pad --------------------------------------------------------------------------------------

TEST(PadTest, TableOfPaddings) {
  // The stack gets 4096 bytes, exactly the 1024 floats that are overwritten before each case; the
  // two sizes must change together.
  OwnedArenaSet set = OwnedArenaSet::create(0, 4096, 0);
  struct Case {
    const char* name;
    std::vector<uint64_t> extents;
    Padding padding;
    Slots shape;
    std::vector<float> want;
  };
  // Padding is given as left, right, top, bottom. The last case has rows of width 0, so its output
  // consists of padding alone.
  const Case cases[] = {
      {"one each side", {2, 3}, {1, 1, 0, 0}, {1, 1, 2, 5}, {0, 1, 2, 3, 0, 0, 4, 5, 6, 0}},
      {"right and top",
       {1, 2, 2},
       {0, 2, 1, 0},
       {1, 1, 3, 4},
       {0, 0, 0, 0, 1, 2, 0, 0, 3, 4, 0, 0}},
      {"nothing", {2, 2}, {0, 0, 0, 0}, {1, 1, 2, 2}, {1, 2, 3, 4}},
      {"left two", {1, 2}, {2, 0, 0, 0}, {1, 1, 1, 4}, {0, 0, 1, 2}},
      {"bottom", {1, 2}, {0, 0, 0, 1}, {1, 1, 2, 2}, {1, 2, 0, 0}},
      {"empty rows", {2, 0}, {1, 1, 0, 0}, {1, 1, 2, 2}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    Tensor src = Tensor::zeros(c.extents);
    std::iota(src.data, src.data + src.len, 1.0f);
    // Arena memory is not cleared: the padding must write its zeros itself.
    std::fill_n(reinterpret_cast<float*>(set->stack.base), 1024, 99.0f);
    Tensor out = pad(src, c.padding, *set);
    EXPECT_EQ(out.storage.kind(), TensorStorage::Kind::StackSlot) << c.name;
    // The rank stays that of the source even though the shape is compared in four slots.
    EXPECT_EQ(out.rank, c.extents.size()) << c.name;
    EXPECT_EQ(out.shape.slots, c.shape) << c.name;
    EXPECT_EQ(values(out), c.want) << c.name;
  }
}

TEST(PadTest, RandomShapesEqualANaiveReference) {
  // A fixed seed makes the rounds repeatable.
  std::mt19937_64 rng(29);
  OwnedArenaSet set = OwnedArenaSet::create(0, 1 << 20, 0);
  for (int round = 0; round < 200; ++round) {
    // Height and width may be 0, so sources without elements occur too.
    const uint64_t n = 1 + rng() % 2, c = 1 + rng() % 3, h = rng() % 5, w = rng() % 6;
    const Padding p{rng() % 3, rng() % 3, rng() % 2 ? 0 : rng() % 3, rng() % 2 ? 0 : rng() % 3};
    Tensor src = iota_tensor({n, c, h, w});
    // Neither source values nor padding are negative, so -1 exposes an element that pad left
    // unwritten. The largest result has 2 * 3 * 8 * 9 = 432 floats, fewer than are marked here.
    std::fill_n(reinterpret_cast<float*>(set->stack.base), 4096, -1.0f);
    Tensor out = pad(src, p, *set);
    const uint64_t oh = h + p.top + p.bottom, ow = w + p.left + p.right;
    ASSERT_EQ(out.shape.slots, (Slots{n, c, oh, ow}));
    for (uint64_t i = 0; i < n * c; ++i)
      for (uint64_t y = 0; y < oh; ++y)
        for (uint64_t x = 0; x < ow; ++x) {
          const bool inside = y >= p.top && y < p.top + h && x >= p.left && x < p.left + w;
          // The subtractions are unsigned and are evaluated only when inside holds; otherwise they
          // would wrap. With h = 2 and w = 3, the last element of block 1 is (1 * 2 + 1) * 3 + 2 =
          // 11.
          const float want = inside ? src.data[(i * h + (y - p.top)) * w + (x - p.left)] : 0.0f;
          ASSERT_EQ(out.data[(i * oh + y) * ow + x], want);
        }
  }
}

TEST(PadTest, Faults) {
  OwnedArenaSet set = OwnedArenaSet::create(0, 4096, 0);
  Tensor r1 = Tensor::zeros({3});
  EXPECT_FATAL(pad(r1, {1, 1, 0, 0}, *set), "index 1 is past the end of 1 elements");
  Tensor src = Tensor::zeros({2, 3});
  // Unchecked, 3 + UINT64_MAX + 1 would wrap round to a plausible width of 3.
  EXPECT_FATAL(pad(src, {UINT64_MAX, 1, 0, 0}, *set), "capacity overflow");
  // A source record claiming more elements than it holds.
  std::array<float, 4> storage{};
  Tensor lying = Tensor::borrowed(storage.data(), 4, 2, Shape{{1, 1, 2, 3}}, Strides{{6, 6, 3, 1}});
  // The shape promises 2 * 3 = 6 elements over a storage of 4, so the second row, 3 to 6, runs
  // past the end.
  EXPECT_FATAL(pad(lying, {1, 0, 0, 0}, *set),
               "range end index 6 out of range for slice of length 4");
  // A destination too narrow for the padded source.
  Tensor narrow = Tensor::zeros({2, 3});
  // pad sizes its own destination, but pad_into gets one from the caller and has to check it: 3
  // columns are there and 4 are needed.
  EXPECT_FATAL(zirvo::tensor::ops::pad::pad_into(src, narrow, {1, 0, 0, 0}),
               "pad destination is smaller than the padded source");
}

// ---- concat -----------------------------------------------------------------------------------

TEST(ConcatTest, LastAxisAndMiddleAxis) {
  OwnedArenaSet set = OwnedArenaSet::create(0, 4096, 0);
  Tensor a = iota_tensor({2, 3}, 1);
  Tensor b = iota_tensor({2, 4}, 10);
  // A negative axis counts from the end, so -1 is axis 1 here. Each output row takes 3 values from
  // a and then 4 from b, which interleaves the two sources in memory.
  Tensor ab = concat(*set, a, b, -1);
  EXPECT_EQ(ab.shape.slots, (Slots{1, 1, 2, 7}));
  EXPECT_EQ(values(ab), (std::vector<float>{1, 2, 3, 10, 11, 12, 13, 4, 5, 6, 14, 15, 16, 17}));
  ab.release();

  Tensor c = iota_tensor({1, 2, 5}, 0);
  Tensor d = iota_tensor({1, 3, 5}, 100);
  Tensor cd = concat(*set, c, d, 1);
  EXPECT_EQ(cd.storage.kind(), TensorStorage::Kind::StackSlot);
  EXPECT_EQ(cd.rank, 3u);
  EXPECT_EQ(cd.shape.slots, (Slots{1, 1, 5, 5}));
  // The only axis before the joined one has extent 1, so the result is simply all of c followed by
  // all of d.
  std::vector<float> want = values(c);
  const auto tail = values(d);
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(values(cd), want);
}

TEST(ConcatTest, RandomShapesEqualANaiveReference) {
  std::mt19937_64 rng(31);
  OwnedArenaSet set = OwnedArenaSet::create(0, 1 << 20, 0);
  for (int round = 0; round < 200; ++round) {
    const uint64_t rank = 1 + rng() % 4;
    std::vector<uint64_t> ea(rank), eb;
    for (auto& e : ea) e = 1 + rng() % 4;
    const uint64_t dim = rng() % rank;
    eb = ea;
    // Only the joined extent may differ between the sources. It can be 0 for b, in which case the
    // result equals a.
    eb[dim] = rng() % 4;
    Tensor a = Tensor::zeros(ea), b = Tensor::zeros(eb);
    std::iota(a.data, a.data + a.len, 0.0f);
    // a holds at most 4^4 = 256 values, 0 to 255, so numbers from 1000 on identify b as the
    // source.
    std::iota(b.data, b.data + b.len, 1000.0f);
    // Half the rounds use the negative spelling of the same axis: dim 1 of rank 3 becomes -2.
    const int64_t signed_dim = rng() % 2 ? static_cast<int64_t>(dim)
                                         : static_cast<int64_t>(dim) - static_cast<int64_t>(rank);
    Tensor out = concat(*set, a, b, signed_dim);
    // Reference: walk the result's index space; along `dim` the first extents come from a.
    const uint64_t base = 4 - rank, slot = base + dim;
    ASSERT_EQ(out.shape[slot], a.shape[slot] + b.shape[slot]);
    uint64_t k = 0;
    for (uint64_t i0 = 0; i0 < out.shape[0]; ++i0)
      for (uint64_t i1 = 0; i1 < out.shape[1]; ++i1)
        for (uint64_t i2 = 0; i2 < out.shape[2]; ++i2)
          for (uint64_t i3 = 0; i3 < out.shape[3]; ++i3, ++k) {
            std::array<uint64_t, 4> i{i0, i1, i2, i3};
            const Tensor& from = i[slot] < a.shape[slot] ? a : b;
            // Past a's extent the index has to be rebased to b. If a contributes 3 and the index
            // is 4, b is read at 1.
            if (&from == &b) i[slot] -= a.shape[slot];
            uint64_t offset = 0;
            for (int s = 0; s < 4; ++s) offset += i[s] * static_cast<uint64_t>(from.strides[s]);
            ASSERT_EQ(out.data[k], from.data[offset]);
          }
  }
}

TEST(ConcatTest, Faults) {
  OwnedArenaSet set = OwnedArenaSet::create(0, 4096, 0);
  Tensor a = Tensor::zeros({2, 3});
  Tensor b = Tensor::zeros({2, 3, 4});
  // The axis must exist in both operands; the swapped call below shows that the second one is
  // checked as well.
  EXPECT_FATAL(concat(*set, a, b, 2), "index 2 is past the end of 2 elements");
  EXPECT_FATAL(concat(*set, b, a, 2), "index 2 is past the end of 2 elements");
  EXPECT_FATAL(concat(*set, a, a, -3), "index 3 is past the end of 2 elements");
  // b's other extents are not compared, but its blocks must lie within it.
  Tensor wide = Tensor::zeros({3, 3});
  // Joining along axis 1 takes one block of 3 from b for each of the 3 rows, 9 values in all,
  // while b holds 6.
  EXPECT_FATAL(concat(*set, wide, a, 1), "range end index 9 out of range for slice of length 6");
}

// ---- add_assign -------------------------------------------------------------------------------

TEST(AddAssignTest, ContiguousLengths) {
  struct Case {
    uint64_t len_a, len_b;
  };
  // With unequal lengths the shared prefix is added: {10, 6} leaves the last four of a as they
  // were, and {6, 10} ignores the surplus of b.
  const Case cases[] = {{7, 7}, {16, 16}, {10, 6}, {6, 10}, {19, 19}, {0, 3}};
  for (const Case& c : cases) {
    Tensor a = iota_tensor({c.len_a}, 1.0f);
    Tensor b = iota_tensor({c.len_b}, 0.5f);
    add_assign(a, b);
    for (uint64_t k = 0; k < c.len_a; ++k) {
      const float want = k < c.len_b
                             ? (0.5f + static_cast<float>(k)) + (1.0f + static_cast<float>(k))
                             : 1.0f + static_cast<float>(k);
      EXPECT_EQ(a.data[k], want) << c.len_a << "/" << c.len_b << " at " << k;
    }
  }
}

TEST(AddAssignTest, OverlappingRangesAddInIndexOrder) {
  // a starts one element after b in the same buffer: each sum sees the previous one.
  std::array<float, 12> buffer{};
  std::fill(buffer.begin(), buffer.end(), 1.0f);
  Tensor b = Tensor::borrowed_contiguous(buffer.data(), {11});
  Tensor a = Tensor::borrowed_contiguous(buffer.data() + 1, {11});
  add_assign(a, b);
  // buffer[1] becomes 1 + 1 = 2, buffer[2] then reads that 2 and becomes 3, and so on up to 12.
  // Loading several elements before storing any would break this chain.
  for (int k = 0; k < 12; ++k) EXPECT_EQ(buffer[k], static_cast<float>(k + 1));
}

TEST(AddAssignTest, StridedOperandsPairByRowMajorPosition) {
  Tensor a = iota_tensor({3, 2}, 0.0f);
  Tensor parent = iota_tensor({2, 3}, 100.0f);
  Tensor bt = parent.view();  // the [3, 2] transpose of parent
  bt.shape = Shape{{1, 1, 3, 2}};
  // Shape and strides have to change together. Stepping 1 per row and 3 per column reads the rows
  // (100, 103), (101, 104) and (102, 105) from the storage of parent.
  bt.strides = Strides{{6, 6, 1, 3}};
  add_assign(a, bt);
  EXPECT_EQ(values(a), (std::vector<float>{100, 104, 103, 107, 106, 110}));

  std::array<float, 4> storage{};
  Tensor lying = Tensor::borrowed(storage.data(), 4, 2, Shape{{1, 1, 3, 2}}, Strides{{6, 6, 1, 3}});
  // Offsets are visited as 0, 3, 1, 4, so the fourth access is the first one outside the 4 values.
  EXPECT_FATAL(add_assign(a, lying), "index 4 is past the end of 4 elements");
}

}  // namespace
