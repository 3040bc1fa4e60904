/*
 * Checks the tensor layout operations (slices, strided copies, transposes, permutes and in-place
 * shape changes) against plain index arithmetic. Most of the data tests build a source in one of
 * three memory layouts with make_source, run the operation, then walk the indices with
 * for_each_index and read both sides through their strides with at. Shapes and strides fill four
 * slots aligned to the right with leading extents of 1, so dimension d of a rank r tensor sits in
 * slot 4 - r + d, and the helpers convert that way. The fault tests pin the exact message of the
 * fatal stop, which also shows which check fired. Where results come from an arena, the tests also
 * check that its fill level returns to 0 once the tensors are gone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "tests/support/cpp/expect_fatal.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/ops/copy.h"
#include "zirvo/src/tensor/ops/flatten.h"
#include "zirvo/src/tensor/ops/permute.h"
#include "zirvo/src/tensor/ops/reshape.h"
#include "zirvo/src/tensor/ops/transpose.h"
#include "zirvo/src/tensor/ops/unsqueeze.h"
#include "zirvo/src/tensor/ops/view.h"
#include "zirvo/src/tensor/tensor.h"

namespace {

using zirvo::arena::OwnedArenaSet;
using zirvo::tensor::Tensor;
using zirvo::tensor::TensorStorage;
using zirvo::tensor::shape::Shape;
using zirvo::tensor::strides::Strides;
namespace view = zirvo::tensor::ops::view;
namespace transpose = zirvo::tensor::ops::transpose;
namespace permute = zirvo::tensor::ops::permute;
using view::kEnd;
using Slots = std::array<uint64_t, 4>;
using StrideSlots = std::array<int64_t, 4>;
using Index = std::array<uint64_t, 4>;

// ---- naive reference helpers ------------------------------------------------------------------

// Element at a four-slot index, through the strides, with the offset checked by gtest.
float at(const Tensor& t, const Index& i) {
  // The sum is signed so that a negative stride shows up as a negative offset here rather than as
  // a huge unsigned one.
  int64_t offset = 0;
  for (int k = 0; k < 4; ++k) offset += static_cast<int64_t>(i[k]) * t.strides[k];
  EXPECT_GE(offset, 0);
  EXPECT_LT(static_cast<uint64_t>(offset), t.len);
  return t.data[offset];
}

// Calls f for every four-slot index of the shape, in row-major order.
template <typename F>
void for_each_index(const Shape& s, F f) {
  // Slot 3 runs fastest. Unused leading slots have extent 1 and are passed once, so one loop nest
  // serves ranks 0 to 4; an extent of 0 in any slot means f is not called.
  Index i{};
  for (i[0] = 0; i[0] < s[0]; ++i[0])
    for (i[1] = 0; i[1] < s[1]; ++i[1])
      for (i[2] = 0; i[2] < s[2]; ++i[2])
        for (i[3] = 0; i[3] < s[3]; ++i[3]) f(i);
}

// A parent tensor with distinct values, plus a source over it of the given extents that is
// contiguous, a sub-range view with row pitch (strided), or a view whose last two used
// dimensions are exchanged through their strides (transposed).
enum class Layout { Contiguous, Padded, Swapped };

// The tensor under test is a view into the parent's storage, so the two travel together. Members
// are destroyed in reverse order, which ends the view before the storage it points to.
struct Source {
  Tensor parent;
  Tensor tensor;
};

// The whole parent is filled with random values, including the elements a padded view skips, so an
// operation that uses a wrong pitch picks up a wrong number instead of a zero that might go
// unnoticed.
Source make_source(const std::vector<uint64_t>& extents, Layout layout, std::mt19937_64& rng) {
  Source s;
  const size_t r = extents.size();
  std::vector<uint64_t> parent_extents = extents;
  // Leading dimensions grow by 0 to 2 and the last by 1 to 3, so the rows of the view are
  // separated by elements that do not belong to it.
  if (layout == Layout::Padded) {
    for (auto& e : parent_extents) e += rng() % 3;
    parent_extents.back() += 1;  // never contiguous
  }
  // The parent gets the last two extents exchanged so that the view has the requested ones after
  // its own exchange below. For extents {2, 3} the parent is {3, 2} with strides 2 and 1, and the
  // view is {2, 3} with strides 1 and 2. At rank 1 both exchanges are skipped and the source is
  // plainly contiguous.
  if (layout == Layout::Swapped && r >= 2) std::swap(parent_extents[r - 1], parent_extents[r - 2]);
  s.parent = Tensor::zeros(parent_extents);
  std::uniform_real_distribution<float> dist(-10.0f, 10.0f);
  for (uint64_t k = 0; k < s.parent.len; ++k) s.parent.data[k] = dist(rng);
  if (layout == Layout::Contiguous) {
    s.tensor = s.parent.view();
  } else if (layout == Layout::Padded) {
    std::vector<view::Range> ranges;
    for (uint64_t e : extents) ranges.push_back({0, static_cast<int64_t>(e)});
    s.tensor = view::slice_view(s.parent, ranges);
  } else {
    s.tensor = s.parent.view();
    if (r >= 2) {
      // Slots 2 and 3 hold the last two dimensions at any rank from 2 up. Shape and strides must
      // be exchanged together, otherwise the view would address other elements.
      std::swap(s.tensor.shape[2], s.tensor.shape[3]);
      std::swap(s.tensor.strides[2], s.tensor.strides[3]);
    }
  }
  return s;
}

// Extents lie between 1 and max, so the random tests never produce an empty tensor.
std::vector<uint64_t> random_extents(size_t rank, std::mt19937_64& rng, uint64_t max = 5) {
  std::vector<uint64_t> e(rank);
  for (auto& x : e) x = 1 + rng() % max;
  return e;
}

// ---- slice ------------------------------------------------------------------------------------

TEST(SliceTest, RangesNormaliseAndDescribeTheStorageSpan) {
  // Negative bounds count from the end of the dimension: 1..-1 of extent 4 becomes 1..3, and
  // 2..kEnd of extent 6 becomes 2..6. The start is 1 * 6 + 2 = 8, and the last element sits at 2 *
  // 6 + 5 = 17, so the exclusive end is 18.
  Tensor t = Tensor::zeros({4, 6});
  const view::Range ranges[] = {{1, -1}, {2, kEnd}};
  const auto dims = t.dims();
  // The strides are passed for the two used dimensions only, which are the last two of the four
  // slots.
  const view::ViewRange v =
      view::slice(ranges, 2, dims, std::span<const int64_t>(t.strides.slots.data() + 2, 2));
  EXPECT_EQ(v.extents.slots, (Slots{1, 1, 2, 4}));
  EXPECT_EQ(v.start, 8u);
  EXPECT_EQ(v.end, 18u);
  Tensor w = view::make_view(t, v);
  // The length is the span from the first to the last element, gaps included: 10 here, although
  // the view has only 2 * 4 = 8 elements. The strides stay those of the source.
  EXPECT_EQ(w.len, 10u);
  EXPECT_EQ(w.data, t.data + 8);
  EXPECT_EQ(w.strides.slots, (StrideSlots{24, 24, 6, 1}));
  EXPECT_EQ(w.storage.kind(), TensorStorage::Kind::Borrowed);
}

TEST(SliceTest, Table) {
  struct Case {
    std::vector<uint64_t> extents;
    std::vector<view::Range> ranges;
    Slots view_extents;
    uint64_t start, end;
  };
  // Start and end follow from the source's strides. In the last case these are 60, 20, 5 and 1:
  // the first element is at 2 * 20 + 2 * 5 + 4 = 54 and the last one 60 further at 114, which
  // gives the exclusive end 115.
  const Case cases[] = {
      {{5}, {{-1, kEnd}}, {1, 1, 1, 1}, 4, 5},  // the last index only
      {{5}, {{0, kEnd}}, {1, 1, 1, 5}, 0, 5},
      {{2, 3, 4}, {{1, 2}, {0, 3}, {1, 3}}, {1, 1, 3, 2}, 13, 23},
      {{2, 3, 4, 5}, {{0, 2}, {2, 3}, {-2, -1}, {4, 5}}, {2, 1, 1, 1}, 54, 115},
  };
  for (const Case& c : cases) {
    Tensor t = Tensor::zeros(c.extents);
    Tensor w = view::slice_view(t, c.ranges);
    EXPECT_EQ(w.shape.slots, c.view_extents);
    EXPECT_EQ(static_cast<uint64_t>(w.data - t.data), c.start);
    EXPECT_EQ(w.len, c.end - c.start);
  }
  // Rank 0: the one element.
  const auto v = view::slice({}, 0, {}, {});
  EXPECT_EQ(v.extents.slots, (Slots{1, 1, 1, 1}));
  EXPECT_EQ(v.start, 0u);
  EXPECT_EQ(v.end, 1u);
}

// The message quotes the range after negative bounds have been resolved: -5 on extent 4 is
// reported as -1, and -1..-1 as 3..3. The column range is the full one, so only the row range can
// be the cause.
TEST(SliceTest, EmptyOrOutOfRangeRangesStop) {
  Tensor t = Tensor::zeros({4, 6});
  struct Case {
    view::Range rows;
    const char* message;
  };
  const Case cases[] = {
      {{2, 2}, "slice range 2..2 is empty or outside dimension 0 of extent 4"},
      {{3, 1}, "slice range 3..1 is empty or outside dimension 0 of extent 4"},
      {{0, 5}, "slice range 0..5 is empty or outside dimension 0 of extent 4"},
      {{-5, 2}, "slice range -1..2 is empty or outside dimension 0 of extent 4"},
      {{-1, -1}, "slice range 3..3 is empty or outside dimension 0 of extent 4"},
  };
  for (const Case& c : cases) {
    EXPECT_FATAL(view::slice_view(t, {c.rows, {0, kEnd}}), c.message);
  }
  // A rank 2 tensor needs two ranges; with one given, looking up the second is what stops.
  EXPECT_FATAL(view::slice_view(t, {{0, 1}}), "index 1 is past the end of 2 elements");
  // A view whose element range passes the source's len.
  view::ViewRange too_far{Shape{{1, 1, 1, 4}}, 22, 26};
  EXPECT_FATAL(view::make_view(t, too_far),
               "range end index 26 out of range for slice of length 24");
}

// ---- copy_strided -----------------------------------------------------------------------------

TEST(CopyStridedTest, AllFourLayoutPairsCopyInRowMajorOrder) {
  // In each round all nine pairings of the three layouts are copied with the same extents, at
  // ranks 1 to 4.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 40; ++round) {
    const auto extents = random_extents(1 + rng() % 4, rng);
    for (Layout src_layout : {Layout::Contiguous, Layout::Padded, Layout::Swapped}) {
      for (Layout dst_layout : {Layout::Contiguous, Layout::Padded, Layout::Swapped}) {
        Source src = make_source(extents, src_layout, rng);
        // The destination starts out with random values of its own, so an element the copy leaves
        // out does not match the source.
        Source dst = make_source(extents, dst_layout, rng);
        zirvo::tensor::ops::copy::copy_strided(dst.tensor, src.tensor);
        std::vector<float> got, want;
        for_each_index(dst.tensor.shape, [&](const Index& i) { got.push_back(at(dst.tensor, i)); });
        for_each_index(src.tensor.shape,
                       [&](const Index& i) { want.push_back(at(src.tensor, i)); });
        ASSERT_EQ(got, want);
      }
    }
  }
}

// The source rows are 0 1 2 and 3 4 5. The view's element (i, j) lies at offset i + 3 * j, so
// reading it row by row gives offsets 0, 3, 1, 4, 2, 5, which are also the expected values because
// iota stores each offset as its own value.
TEST(CopyStridedTest, TransposedViewIntoContiguous) {
  Tensor src = Tensor::zeros({2, 3});
  std::iota(src.data, src.data + 6, 0.0f);
  Tensor t = src.view();  // [3, 2] transposed view
  t.shape = Shape{{1, 1, 3, 2}};
  t.strides = Strides{{6, 6, 1, 3}};
  Tensor dst = Tensor::zeros({3, 2});
  zirvo::tensor::ops::copy::copy_strided(dst, t);
  EXPECT_EQ(std::vector<float>(dst.data, dst.data + 6), (std::vector<float>{0, 3, 1, 4, 2, 5}));
}

// The tensors declare a length of 5 over an array of 8, so it is the declared length that is
// checked. A contiguous source is checked as one range and reports its end, 6; the strided one
// visits offsets 0, 3 and 6 and reports the index that falls outside.
TEST(CopyStridedTest, ShortSidesStop) {
  std::array<float, 8> storage{};
  Tensor small = Tensor::borrowed(storage.data(), 5, 1, Shape{{1, 1, 1, 6}}, Strides{{6, 6, 6, 1}});
  Tensor dst = Tensor::zeros({6});
  EXPECT_FATAL(zirvo::tensor::ops::copy::copy_strided(dst, small),
               "range end index 6 out of range for slice of length 5");
  Tensor strided =
      Tensor::borrowed(storage.data(), 5, 1, Shape{{1, 1, 1, 3}}, Strides{{9, 9, 9, 3}});
  Tensor dst3 = Tensor::zeros({3});
  EXPECT_FATAL(zirvo::tensor::ops::copy::copy_strided(dst3, strided),
               "index 6 is past the end of 5 elements");
  // Negative offsets wrap to huge ones and are caught the same way.
  Tensor backwards =
      Tensor::borrowed(storage.data(), 8, 1, Shape{{1, 1, 1, 3}}, Strides{{3, 3, 3, -1}});
  // The second element lies at offset -1, which as an unsigned 64-bit number is 2^64 - 1, the
  // index in the message.
  EXPECT_FATAL(zirvo::tensor::ops::copy::copy_strided(dst3, backwards),
               "index 18446744073709551615 is past the end of 8 elements");
}

// Layouts whose slots partly merge into longer rows: a slice of whole rows of a plane (the
// rows of one plane are one block, the planes are not), a broadcast slot (stride 0), and
// slots of extent 1 between others; each copy equals the index mapping.
TEST(CopyStridedTest, SlicesOfWholeRowsAndBroadcastSlotsEqualTheIndexMapping) {
  // The parent's strides are 60, 20, 4 and 1, and each element holds its own offset. The layouts
  // below are chosen so that their largest offset stays under the length of 120; the transposed
  // planes reach 60 + 2 * 20 + 3 + 4 * 4 = 119.
  Tensor parent = Tensor::zeros({2, 3, 5, 4});
  std::iota(parent.data, parent.data + parent.len, 0.0f);
  struct Case {
    Shape shape;
    Strides strides;
  };
  // A slot of extent 1 is only indexed with 0, so its stride adds nothing to an offset. The odd 0
  // and 7 in the fifth case must therefore not affect the copy or how it joins slots into rows.
  const Case cases[] = {
      {Shape{{2, 3, 4, 4}}, Strides{{60, 20, 4, 1}}},  // first 4 of 5 rows of every plane
      {Shape{{2, 3, 5, 3}}, Strides{{60, 20, 4, 1}}},  // first 3 of 4 columns
      {Shape{{2, 1, 5, 4}}, Strides{{60, 20, 4, 1}}},  // one channel of each sample
      {Shape{{2, 3, 2, 4}}, Strides{{60, 20, 0, 1}}},  // a row repeated along slot 2
      {Shape{{1, 3, 1, 4}}, Strides{{0, 20, 7, 1}}},   // extent-1 slots of odd strides
      {Shape{{2, 3, 4, 5}}, Strides{{60, 20, 1, 4}}},  // transposed planes
  };
  for (const Case& c : cases) {
    Tensor src = Tensor::borrowed(parent.data, parent.len, 4, c.shape, c.strides);
    std::vector<uint64_t> extents(c.shape.slots.begin(), c.shape.slots.end());
    Tensor dst = Tensor::zeros(extents);
    zirvo::tensor::ops::copy::copy_strided(dst, src);
    std::vector<float> got, want;
    for_each_index(c.shape, [&](const Index& i) {
      got.push_back(at(dst, i));
      want.push_back(at(src, i));
    });
    EXPECT_EQ(got, want);
    // The same layout as a destination (a broadcast destination keeps the last write, so
    // only the others are compared).
    if (c.strides[2] == 0) continue;
    // The destination storage has the parent's size, so a layout that fits the parent also fits
    // here. Only the positions the layout reaches are compared; the gaps stay outside the check.
    Tensor back = Tensor::zeros({2, 3, 5, 4});
    Tensor into = Tensor::borrowed(back.data, back.len, 4, c.shape, c.strides);
    zirvo::tensor::ops::copy::copy_strided(into, dst);
    for_each_index(c.shape, [&](const Index& i) { EXPECT_EQ(at(into, i), at(dst, i)); });
  }
}

// Rows go whole only when every offset of the row lies inside: a row that leaves the storage
// part-way is refused at its first offset outside, by the copy and by the general permute.
TEST(CopyStridedTest, ARowLeavingPartWayStopsAtItsFirstOffsetOutside) {
  std::array<float, 8> storage{};
  // Row 1 of stride 2 reads offsets 4, 6, 8: the last is outside a length of 8.
  Tensor leaving =
      Tensor::borrowed(storage.data(), 8, 2, Shape{{1, 1, 2, 3}}, Strides{{8, 8, 4, 2}});
  Tensor out = Tensor::zeros({2, 3});
  EXPECT_FATAL(zirvo::tensor::ops::copy::copy_strided(out, leaving),
               "index 8 is past the end of 8 elements");
  // The same through the general permute (the identity order is not one of its kernels).
  Tensor permuted = Tensor::zeros({2, 3});
  const uint64_t order[] = {0, 1};
  EXPECT_FATAL(permute::permute_into(leaving, permuted, order),
               "index 8 is past the end of 8 elements");
}

// ---- transpose --------------------------------------------------------------------------------

void expect_transposed(const Tensor& src, const Tensor& out, uint64_t d1, uint64_t d2) {
  // Converts dimensions to slots: at rank 3, dimensions 0 and 2 are slots 1 and 3. An element of
  // the source must turn up in the output at the index with those two entries exchanged. The fatal
  // assertions leave only this helper or the lambda, not the calling test, so callers in loops
  // check HasFatalFailure themselves.
  const uint64_t base = 4 - src.rank;
  ASSERT_EQ(out.rank, src.rank);
  ASSERT_TRUE(out.is_contiguous());
  Shape want_shape = src.shape;
  std::swap(want_shape[base + d1], want_shape[base + d2]);
  ASSERT_EQ(out.shape, want_shape);
  for_each_index(src.shape, [&](const Index& i) {
    Index j = i;
    std::swap(j[base + d1], j[base + d2]);
    ASSERT_EQ(at(out, j), at(src, i));
  });
}

// Both orders of each pair of dimensions are tried, since (d1, d2) and (d2, d1) need not run the
// same code but must give the same result.
TEST(TransposeTest, EqualsTheIndexMappingOnRandomShapesAndLayouts) {
  std::mt19937_64 rng(3);
  OwnedArenaSet set = OwnedArenaSet::create(0, 1 << 20, 0);
  for (int round = 0; round < 30; ++round) {
    const size_t rank = 2 + rng() % 3;
    const auto extents = random_extents(rank, rng);
    for (Layout layout : {Layout::Contiguous, Layout::Padded, Layout::Swapped}) {
      Source src = make_source(extents, layout, rng);
      for (uint64_t d1 = 0; d1 < rank; ++d1) {
        for (uint64_t d2 = 0; d2 < rank; ++d2) {
          if (d1 == d2) continue;
          Tensor out = transpose::transpose(src.tensor, *set, d1, d2);
          EXPECT_EQ(out.storage.kind(), TensorStorage::Kind::StackSlot);
          expect_transposed(src.tensor, out, d1, d2);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
  // The outputs were local to the innermost loop, so the stack can only be back at 0 if their
  // destruction returned the space.
  EXPECT_EQ(set->stack.top, 0u);
}

TEST(TransposeTest, MatricesAroundTheTileThreshold) {
  std::mt19937_64 rng(5);
  OwnedArenaSet set = OwnedArenaSet::create(0, 1 << 20, 0);
  // Single rows and columns, squares, and sizes on both sides of 64; several are not multiples of
  // 32, which leaves partial tiles at the edges for a tile of that size or larger.
  const std::vector<std::vector<uint64_t>> shapes = {
      {100, 3}, {3, 100}, {64, 64}, {65, 1}, {1, 65}, {64, 65}, {97, 33}, {32, 32}, {130, 70}};
  for (const auto& extents : shapes) {
    Source src = make_source(extents, Layout::Contiguous, rng);
    Tensor tiled_or_plain = transpose::transpose(src.tensor, *set, 0, 1);
    expect_transposed(src.tensor, tiled_or_plain, 0, 1);
    // (1, 0) takes the general path and must agree.
    Tensor general = transpose::transpose(src.tensor, *set, 1, 0);
    // Both results are contiguous with the same shape, so their raw buffers can be compared
    // directly. They are alive at the same time and are destroyed in reverse order of creation,
    // which suits a stack arena.
    ASSERT_EQ(std::vector<float>(general.data, general.data + general.len),
              std::vector<float>(tiled_or_plain.data, tiled_or_plain.data + tiled_or_plain.len));
  }
}

TEST(TransposeTest, Faults) {
  OwnedArenaSet set = OwnedArenaSet::create(0, 4096, 0);
  Tensor t = Tensor::zeros({2, 3});
  EXPECT_FATAL(transpose::transpose(t, *set, 1, 1), "dim1 and dim2 must be different");
  EXPECT_FATAL(transpose::transpose(t, *set, 0, 2), "index 2 is past the end of 2 elements");
  const uint64_t extents[] = {2, 3, 4};
  // The extents {2, 3, 4} become {4, 3, 2}, aligned to the right behind a leading 1.
  EXPECT_EQ(transpose::transposed_shape(extents, 3, 0, 2).slots, (Slots{1, 4, 3, 2}));
  // A source whose strides address past its len is caught on both paths.
  std::array<float, 6> storage{};
  // Two rows of three with a pitch of 3 need 6 elements, but the tensor declares 5. Only the last
  // element, at 1 * 3 + 2 = 5, is outside, so both paths must report the same index whatever order
  // they visit the elements in.
  Tensor lying = Tensor::borrowed(storage.data(), 5, 2, Shape{{1, 1, 2, 3}}, Strides{{6, 6, 3, 1}});
  EXPECT_FATAL(transpose::transpose(lying, *set, 0, 1), "index 5 is past the end of 5 elements");
  EXPECT_FATAL(transpose::transpose(lying, *set, 1, 0), "index 5 is past the end of 5 elements");
}

// ---- squeeze, unsqueeze, flatten, reshape -----------------------------------------------------

TEST(InPlaceTest, Table) {
  using zirvo::tensor::ops::flatten::flatten;
  using zirvo::tensor::ops::reshape::reshape;
  using zirvo::tensor::ops::unsqueeze::unsqueeze;
  // The operations are stored as plain function pointers, which works because the lambdas capture
  // nothing.
  struct Case {
    const char* name;
    std::vector<uint64_t> extents;
    void (*op)(Tensor&);
    uint64_t rank;
    Slots shape;
  };
  // Squeeze drops the named dimension even when its extent is not 1, as with [7] or the 3 of
  // [2,3,4,5]. The shape then covers fewer elements than before, while the length checked below
  // stays the same. Flatten merges everything from dimension 2 on, so [2,3,4,5] ends in 4 * 5 = 20
  // and a rank 3 tensor keeps its shape.
  const Case cases[] = {
      {"squeeze 0 of [1,2,5]", {1, 2, 5}, [](Tensor& t) { Shape::squeeze(t, 0); }, 2, {1, 1, 2, 5}},
      {"squeeze -1 of [3,4,1]",
       {3, 4, 1},
       [](Tensor& t) { Shape::squeeze(t, -1); },
       2,
       {1, 1, 3, 4}},
      {"squeeze 1 of [2,3,4,5]",
       {2, 3, 4, 5},
       [](Tensor& t) { Shape::squeeze(t, 1); },
       3,
       {1, 2, 4, 5}},
      {"squeeze 0 of [7]", {7}, [](Tensor& t) { Shape::squeeze(t, 0); }, 0, {1, 1, 1, 1}},
      {"unsqueeze 1 of [3,4]", {3, 4}, [](Tensor& t) { unsqueeze(t, 1); }, 3, {1, 3, 1, 4}},
      {"unsqueeze 0 of [3,4]", {3, 4}, [](Tensor& t) { unsqueeze(t, 0); }, 3, {1, 1, 3, 4}},
      {"unsqueeze 2 of [3,4]", {3, 4}, [](Tensor& t) { unsqueeze(t, 2); }, 3, {1, 3, 4, 1}},
      {"unsqueeze 0 of scalar", {}, [](Tensor& t) { unsqueeze(t, 0); }, 1, {1, 1, 1, 1}},
      {"flatten [2,3,4,5]", {2, 3, 4, 5}, [](Tensor& t) { flatten(t); }, 3, {1, 2, 3, 20}},
      {"flatten [2,3,4]", {2, 3, 4}, [](Tensor& t) { flatten(t); }, 3, {1, 2, 3, 4}},
      {"reshape [1,-1,4,2] of 24",
       {24},
       [](Tensor& t) {
         // The wildcard takes what the other extents leave over: 24 / (1 * 4 * 2) = 3.
         reshape(t, {1, -1, 4, 2});
       },
       4,
       {1, 3, 4, 2}},
      {"reshape [1,1,-1,6] of [2,3,4]",
       {2, 3, 4},
       [](Tensor& t) {
         reshape(t, {1, 1, -1, 6});
       },
       4,
       {1, 1, 4, 6}},
      {"reshape [2,3,4,1] of [24]",
       {24},
       [](Tensor& t) {
         reshape(t, {2, 3, 4, 1});
       },
       4,
       {2, 3, 4, 1}},
  };
  for (const Case& c : cases) {
    Tensor t = Tensor::zeros(c.extents);
    // Pointer and length are noted before the call to show that the operation changes only rank,
    // shape and strides and never moves the elements.
    float* const data = t.data;
    const uint64_t len = t.len;
    c.op(t);
    EXPECT_EQ(t.rank, c.rank) << c.name;
    EXPECT_EQ(t.shape.slots, c.shape) << c.name;
    EXPECT_EQ(t.strides, Strides::contiguous(t.shape)) << c.name;
    EXPECT_EQ(t.data, data) << c.name;
    EXPECT_EQ(t.len, len) << c.name;
  }
}

TEST(InPlaceTest, Faults) {
  using zirvo::tensor::ops::flatten::flatten;
  using zirvo::tensor::ops::reshape::reshape;
  using zirvo::tensor::ops::unsqueeze::unsqueeze;
  Tensor t = Tensor::zeros({2, 3, 4});
  // A reshape accepts one -1 and no other negative extent. A 0 next to the wildcard makes the
  // product of the known extents 0, and the division that would work out the wildcard stops.
  EXPECT_FATAL(reshape(t, {-1, -1, 4, 2}), "Cannot have multiple wildcards in reshape");
  EXPECT_FATAL(reshape(t, {1, 3, -2, 8}), "Invalid reshape input");
  EXPECT_FATAL(reshape(t, {0, -1, 4, 2}), "attempt to divide by zero");
  Tensor r4 = Tensor::zeros({1, 2, 3, 4});
  // With rank 4 all slots are taken, so there is no room for another dimension. On the rank 3
  // tensor below, the position itself is too large: the result has dimensions 0 to 3.
  EXPECT_FATAL(unsqueeze(r4, 0), "index 4 is past the end of 4 elements");
  EXPECT_FATAL(unsqueeze(t, 4), "index 4 is past the end of 4 elements");
  Tensor r2 = Tensor::zeros({3, 4});
  // Flatten starts at dimension 2, which a rank 2 tensor does not have.
  EXPECT_FATAL(flatten(r2), "index 2 is past the end of 2 elements");
  EXPECT_FATAL(Shape::squeeze(r2, 2), "index 2 is past the end of 2 elements");
  EXPECT_FATAL(Shape::squeeze(r2, -3), "index 3 is past the end of 2 elements");
  Tensor scalar = Tensor::zeros({});
  EXPECT_FATAL(Shape::squeeze(scalar, 0), "index 0 is past the end of 0 elements");
}

// ---- permute ----------------------------------------------------------------------------------

void expect_permuted(const Tensor& src, const Tensor& out, std::span<const uint64_t> order) {
  // Entry k of the order names the source dimension that becomes output dimension k. With {0, 2,
  // 3, 1}, the output index (a, b, c, d) must hold the source element (a, d, b, c); the loop over
  // k builds that source index j.
  const uint64_t r = order.size();
  const uint64_t base = 4 - r;
  ASSERT_TRUE(out.is_contiguous());
  for (uint64_t k = 0; k < r; ++k) ASSERT_EQ(out.shape[base + k], src.shape[base + order[k]]);
  for_each_index(out.shape, [&](const Index& i) {
    Index j{0, 0, 0, 0};
    for (uint64_t k = 0; k < r; ++k) j[base + order[k]] = i[base + k];
    ASSERT_EQ(at(out, i), at(src, j));
  });
}

// The order starts sorted, so next_permutation passes through all 24 orders before it returns
// false. Stack and heap results alternate by round, and because there are three layouts, an odd
// number, each layout switches destination from one order to the next.
TEST(PermuteTest, AllOrdersOfRankFourEqualTheIndexMapping) {
  std::mt19937_64 rng(17);
  OwnedArenaSet set = OwnedArenaSet::create(0, 1 << 16, 1 << 16);
  std::array<uint64_t, 4> order{0, 1, 2, 3};
  int round = 0;
  do {
    for (Layout layout : {Layout::Contiguous, Layout::Padded, Layout::Swapped}) {
      Source src = make_source(random_extents(4, rng), layout, rng);
      Tensor out = (round++ % 2 == 0) ? permute::permute(src.tensor, *set, order)
                                      : permute::permute_to_heap(src.tensor, *set, order);
      EXPECT_EQ(out.rank, 4u);
      expect_permuted(src.tensor, out, order);
      if (HasFatalFailure()) return;
    }
  } while (std::next_permutation(order.begin(), order.end()));
  // Both arenas must be empty again: each result was destroyed at the end of its round.
  EXPECT_EQ(set->stack.top, 0u);
  EXPECT_EQ(set->heap.used, 0u);
}

TEST(PermuteTest, KernelOrdersOnLargerShapes) {
  std::mt19937_64 rng(19);
  const std::vector<std::vector<uint64_t>> orders = {
      {0, 2, 1}, {0, 1, 3, 2}, {0, 2, 3, 1}, {0, 3, 1, 2}};
  // Extents go up to 40 instead of 5, so these orders also run over longer rows and blocks.
  for (int round = 0; round < 6; ++round) {
    for (const auto& order : orders) {
      Source src = make_source(random_extents(order.size(), rng, 40), Layout::Contiguous, rng);
      // Starting from the source's shape keeps the unused leading slots at 1. Only the used slots
      // are passed to zeros below, so the output gets the same rank as the source.
      Shape out_shape = src.tensor.shape;
      const uint64_t base = 4 - order.size();
      for (uint64_t k = 0; k < order.size(); ++k)
        out_shape[base + k] = src.tensor.shape[base + order[k]];
      std::vector<uint64_t> out_extents(out_shape.slots.begin() + base, out_shape.slots.end());
      Tensor out = Tensor::zeros(out_extents);
      permute::permute_into(src.tensor, out, order);
      expect_permuted(src.tensor, out, order);
      if (HasFatalFailure()) return;
    }
  }
}

// All six orders with all three layouts, written into a tensor the caller provides. Its extents
// come from dims(), which is indexed by dimension rather than by slot.
TEST(PermuteTest, RankThreeOrdersThroughPermuteInto) {
  std::mt19937_64 rng(23);
  std::array<uint64_t, 3> order{0, 1, 2};
  do {
    for (Layout layout : {Layout::Contiguous, Layout::Padded, Layout::Swapped}) {
      Source src = make_source(random_extents(3, rng), layout, rng);
      std::vector<uint64_t> out_extents;
      for (uint64_t k : order) out_extents.push_back(src.tensor.dims()[k]);
      Tensor out = Tensor::zeros(out_extents);
      permute::permute_into(src.tensor, out, order);
      expect_permuted(src.tensor, out, order);
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

// The values are compared through hand-written offsets instead of the stride helpers. With two
// channels of 12 elements, the output puts the channels of one position side by side: out.data[1]
// is channel 1 of the first position and equals src.data[12].
TEST(PermuteTest, ChannelsLastOfA1x2x3x4TensorAndFaults) {
  OwnedArenaSet set = OwnedArenaSet::create(0, 4096, 4096);
  Tensor src = Tensor::zeros({1, 2, 3, 4});
  std::iota(src.data, src.data + 24, 0.0f);
  Tensor out = permute::permute(src, *set, {0, 2, 3, 1});
  EXPECT_EQ(out.shape.slots, (Slots{1, 3, 4, 2}));
  for (uint64_t i1 = 0; i1 < 3; ++i1)
    for (uint64_t i2 = 0; i2 < 4; ++i2)
      for (uint64_t i3 = 0; i3 < 2; ++i3)
        EXPECT_EQ(out.data[(i1 * 4 + i2) * 2 + i3], src.data[i3 * 12 + i1 * 4 + i2]);
  out.release();

  Tensor r3 = Tensor::zeros({2, 3, 4});
  // An order of four entries on a rank 3 tensor stops at the fourth dimension, both for an order
  // from the kernel list and for another one. An entry of 4 is refused even at rank 4, where the
  // dimensions are 0 to 3.
  EXPECT_FATAL(permute::permute(r3, *set, {0, 2, 3, 1}), "index 3 is past the end of 3 elements");
  EXPECT_FATAL(permute::permute(r3, *set, {0, 2, 1, 0}), "index 3 is past the end of 3 elements");
  EXPECT_FATAL(permute::permute(src, *set, {0, 4, 1, 2}), "index 4 is past the end of 4 elements");
  Tensor dst = Tensor::zeros({24});
  const uint64_t three[] = {0, 2, 1};
  EXPECT_FATAL(permute::permute_into(src, dst, three), "index 3 is past the end of 4 elements");
  const uint64_t bad[] = {0, 1, 2, 4};
  EXPECT_FATAL(permute::permute_into(src, dst, bad), "index 4 is past the end of 4 elements");
  Tensor scalar = Tensor::zeros({});
  // An empty order on a scalar has no dimension to permute and ends in the rank check.
  EXPECT_FATAL(permute::permute_into(scalar, dst, {}),
               "internal error: entered unreachable code: ndim must be between 1 and 4");
  // The destination is one element too small for the 24 of the source. The kernel order checks the
  // whole range up front and reports its end, 24; the reversed order goes element by element and
  // reports the first index outside, 23.
  Tensor short_dst = Tensor::zeros({23});
  const uint64_t kernel[] = {0, 2, 3, 1};
  EXPECT_FATAL(permute::permute_into(src, short_dst, kernel),
               "range end index 24 out of range for slice of length 23");
  const uint64_t general[] = {3, 2, 1, 0};
  EXPECT_FATAL(permute::permute_into(src, short_dst, general),
               "index 23 is past the end of 23 elements");
}

}  // namespace
