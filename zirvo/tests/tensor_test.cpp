/*
 * Checks the layout, bounds and ownership rules of tensors, and the aligned buffer's size limits
 * and error kinds. Shapes and strides sit in four right-aligned slots, so many cases spell out all
 * four slots even for low ranks. Ownership is followed through the storage kind and the heap
 * arena's used-byte counter across moves, assignment, release and destruction. Misuse that must
 * stop the program is matched by its message, while recoverable failures come back as an error
 * value.
 */
#include "zirvo/src/tensor/tensor.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tests/support/cpp/expect_fatal.h"
#include "zirvo/src/arena/aligned_buffer.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/ops/view.h"

namespace {

using zirvo::arena::AlignedAllocError;
using zirvo::arena::AlignedBuffer;
using zirvo::tensor::Tensor;
using zirvo::tensor::TensorStorage;
using zirvo::tensor::shape::Shape;
using zirvo::tensor::strides::Strides;

using Slots = std::array<uint64_t, 4>;
using StrideSlots = std::array<int64_t, 4>;

TEST(TensorTest, ZerosPlacesExtentsRightAlignedWithRowMajorStrides) {
  struct Case {
    std::vector<uint64_t> extents;
    Slots shape;
    StrideSlots strides;
    uint64_t len;
  };
  // A stride is the product of the extents to its right, and unused leading shape slots hold 1.
  // For {2, 3, 4} this gives 4, then 3 * 4 = 12, then 2 * 3 * 4 = 24 in the unused first slot.
  const Case cases[] = {
      {{}, {1, 1, 1, 1}, {1, 1, 1, 1}, 1},  // rank 0: one element
      {{7}, {1, 1, 1, 7}, {7, 7, 7, 1}, 7},
      {{3, 5}, {1, 1, 3, 5}, {15, 15, 5, 1}, 15},
      {{2, 3, 4}, {1, 2, 3, 4}, {24, 12, 4, 1}, 24},
      {{2, 3, 4, 5}, {2, 3, 4, 5}, {60, 20, 5, 1}, 120},
  };
  for (const Case& c : cases) {
    Tensor t = Tensor::zeros(c.extents);
    EXPECT_EQ(t.rank, c.extents.size());
    EXPECT_EQ(t.shape.slots, c.shape);
    EXPECT_EQ(t.strides.slots, c.strides);
    EXPECT_EQ(t.len, c.len);
    EXPECT_EQ(t.storage.kind(), TensorStorage::Kind::Owned);
    EXPECT_EQ(t.storage.capacity(), c.len);
    EXPECT_TRUE(t.is_contiguous());
    for (uint64_t k = 0; k < t.len; ++k) ASSERT_EQ(t.data[k], 0.0f);
  }
}

// One zero extent makes the product 0, yet the rank stays 3. The data pointer is null, so callers
// must go by len before touching it.
TEST(TensorTest, ZerosWithAZeroExtentAllocatesNothing) {
  Tensor t = Tensor::zeros({2, 0, 3});
  EXPECT_EQ(t.rank, 3u);
  EXPECT_EQ(t.len, 0u);
  EXPECT_EQ(t.storage.capacity(), 0u);
  EXPECT_EQ(t.data, nullptr);
  t.release();  // frees nothing (ASan would report a bad free)
  // A released tensor reports Borrowed, the kind that owns nothing, so a later release or the
  // destructor has nothing to free.
  EXPECT_EQ(t.storage.kind(), TensorStorage::Kind::Borrowed);
}

// In the second case 2^32 * 2^32 wraps to exactly 0 and stays 0 after the factor 3, so looking
// only at the final product would take the request for an empty tensor.
TEST(TensorTest, ZerosStopsOnCapacityOverflow) {
  // 2^31 * 2^31 = 2^62 elements: 4 * n leaves the signed 64-bit range.
  EXPECT_FATAL(Tensor::zeros({uint64_t{1} << 31, uint64_t{1} << 31}), "capacity overflow");
  // A product that wraps 64 bits to a small value must not pass as small.
  EXPECT_FATAL(Tensor::zeros({uint64_t{1} << 32, uint64_t{1} << 32, 3}), "capacity overflow");
}

TEST(TensorTest, ContiguityComparesOnlyTheUsedStrideSlots) {
  struct Case {
    uint64_t rank;
    Slots shape;
    StrideSlots strides;
    bool contiguous;
  };
  // Only the last rank slots count. At rank 2 the leading 999 and -4 are ignored, at rank 0 no
  // slot is compared, and at rank 4 the first slot must be 3 * 4 * 5 = 60, so 61 fails.
  const Case cases[] = {
      {2, {1, 1, 3, 5}, {999, -4, 5, 1}, true},  // unrelated leading slots
      {2, {1, 1, 3, 5}, {15, 15, 1, 3}, false},  // transposed
      {2, {1, 1, 3, 5}, {15, 15, 6, 1}, false},  // row pitch of a wider parent
      {0, {1, 1, 1, 1}, {7, 7, 7, 7}, true},    {4, {2, 3, 4, 5}, {60, 20, 5, 1}, true},
      {4, {2, 3, 4, 5}, {61, 20, 5, 1}, false},
  };
  // The contiguity answer comes from rank, shape and strides, so one float with a len of 0 is
  // enough backing for every case.
  std::array<float, 1> storage{};
  for (const Case& c : cases) {
    Tensor t = Tensor::borrowed(storage.data(), 0, c.rank, Shape{c.shape}, Strides{c.strides});
    EXPECT_EQ(t.is_contiguous(), c.contiguous) << "rank " << c.rank;
  }
}

TEST(TensorTest, RankAboveFourIsAFatalIndexError) {
  std::array<float, 4> storage{};
  // Building the record with rank 5 does not stop. The index error appears once a method uses the
  // rank to reach into the four slots.
  Tensor t = Tensor::borrowed(storage.data(), 4, 5, Shape{}, Strides{});
  EXPECT_FATAL(t.dims(), "index 5 is past the end of 4 elements");
  EXPECT_FATAL(t.is_contiguous(), "index 5 is past the end of 4 elements");
  EXPECT_FATAL(t.to_owned(), "index 5 is past the end of 4 elements");
}

TEST(TensorTest, BorrowedAndAbsentTensorsReleaseNothing) {
  std::array<float, 3> values{1, 2, 3};
  {
    // The inner scope makes the destructor run as well, after two explicit releases. The array is
    // compared afterwards to show that none of the three touched the caller's memory.
    Tensor t = Tensor::borrowed_contiguous(values.data(), {3});
    EXPECT_EQ(t.storage.kind(), TensorStorage::Kind::Borrowed);
    t.release();
    t.release();
  }
  std::optional<Tensor> absent;
  absent.reset();
  EXPECT_EQ(values, (std::array<float, 3>{1, 2, 3}));
}

TEST(TensorTest, ToOwnedOfAStridedViewIsARowMajorCopy) {
  // Columns 1..2 of a [3, 4] tensor holding 0..11.
  Tensor src = Tensor::zeros({3, 4});
  for (uint64_t k = 0; k < 12; ++k) src.data[k] = static_cast<float>(k);
  namespace view = zirvo::tensor::ops::view;
  // The column range is half-open, so {1, 3} takes columns 1 and 2. Neighbouring rows remain four
  // elements apart, while a packed [3, 2] needs two, which is why the view is not contiguous.
  Tensor cols = view::slice_view(src, {{0, view::kEnd}, {1, 3}});
  EXPECT_FALSE(cols.is_contiguous());
  Tensor owned = cols.to_owned();
  EXPECT_EQ(owned.storage.kind(), TensorStorage::Kind::Owned);
  EXPECT_EQ(owned.rank, 2u);
  EXPECT_EQ(owned.shape.slots, (Slots{1, 1, 3, 2}));
  EXPECT_TRUE(owned.is_contiguous());
  const std::vector<float> want{1, 2, 5, 6, 9, 10};
  EXPECT_EQ(std::vector<float>(owned.data, owned.data + owned.len), want);
}

TEST(TensorTest, ToOwnedStopsWhenTheSourceAddressesBeyondItsLen) {
  std::array<float, 4> storage{};
  // A decoded record claiming 3 x 3 elements over 4 floats.
  Tensor t = Tensor::borrowed(storage.data(), 4, 2, Shape{{1, 1, 3, 3}}, Strides{{9, 9, 1, 3}});
  // With strides 1 and 3, the first row addresses elements 0, 3 and 6. The copy stops at 6, the
  // first address past the 4 floats, before it could reach the highest one, 2 + 6 = 8.
  EXPECT_FATAL(t.to_owned(), "index 6 is past the end of 4 elements");
}

TEST(TensorTest, MovingTransfersOwnershipAndAssignmentReleasesTheOldStorage) {
  auto owned = zirvo::arena::OwnedArenaSet::create(0, 4096, 4096);
  auto& heap = owned->heap;
  Tensor a = heap.alloc_tensor({16});
  // The counter is in bytes: 16 floats of 4 bytes make 64.
  EXPECT_EQ(heap.used, 64u);
  Tensor b = std::move(a);
  EXPECT_EQ(a.storage.kind(), TensorStorage::Kind::Borrowed);
  EXPECT_EQ(b.storage.kind(), TensorStorage::Kind::HeapBlock);
  a.release();  // the moved-from record owns nothing
  EXPECT_EQ(heap.used, 64u);
  // The right-hand side is allocated while b still holds its first block, so the heap briefly
  // needs room for both, 64 + 128 = 192 bytes. A count of 128 afterwards proves that the old block
  // was given back.
  b = heap.alloc_tensor({32});  // releases the first block, then holds the second
  EXPECT_EQ(heap.used, 128u);
  b.release();
  EXPECT_EQ(heap.used, 0u);
  {
    Tensor scoped = heap.alloc_tensor({8});
    EXPECT_EQ(heap.used, 32u);
  }
  EXPECT_EQ(heap.used, 0u);  // destruction releases what was not released explicitly
}

// A count of 0 still yields one readable zeroed element, here 4 bytes. The 64-byte alignment does
// not depend on the element size.
TEST(AlignedBufferTest, ZeroCountIsRaisedToOneElement) {
  auto r = AlignedBuffer::create(0, 4);
  ASSERT_TRUE(std::holds_alternative<AlignedBuffer>(r));
  const AlignedBuffer& b = std::get<AlignedBuffer>(r);
  EXPECT_EQ(b.alignment(), 64u);
  EXPECT_EQ(b.size_bytes(), 4u);
  EXPECT_EQ(b.count(), 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.bytes()) % 64, 0u);
  EXPECT_EQ(b.floats()[0], 0.0f);
}

TEST(AlignedBufferTest, ZeroFilledAndAligned) {
  AlignedBuffer b = AlignedBuffer::create_or_stop(1000, 1);
  // 1000 is not a multiple of 64, and the reported size stays as requested instead of being
  // rounded up to 1024.
  EXPECT_EQ(b.size_bytes(), 1000u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.bytes()) % 64, 0u);
  for (uint64_t k = 0; k < 1000; ++k) ASSERT_EQ(b.bytes()[k], std::byte{0});
}

TEST(AlignedBufferTest, ErrorsAreReportedByKind) {
  struct Case {
    uint64_t count, element_size;
    AlignedAllocError error;
  };
  const uint64_t max = uint64_t{INT64_MAX};
  // The element limit is tested on the byte product, the alignment limit on that product rounded
  // up to 64. 2^63 - 63 fits a signed 64-bit value, but its next multiple of 64 is 2^63, which
  // does not. An element size of 0 is an error, unlike a count of 0.
  const Case cases[] = {
      {uint64_t{1} << 62, 2, AlignedAllocError::TooManyElements},  // exactly 2^63
      {max, 2, AlignedAllocError::TooManyElements},                // wraps 64 bits
      {max, 1, AlignedAllocError::InvalidAlign},
      {max - 62, 1, AlignedAllocError::InvalidAlign},  // 2^63 - 63 > 2^63 - 64
      {1, 0, AlignedAllocError::ZeroAlloc},
  };
  for (const Case& c : cases) {
    auto r = AlignedBuffer::create(c.count, c.element_size);
    ASSERT_TRUE(std::holds_alternative<AlignedAllocError>(r)) << c.count << " x " << c.element_size;
    EXPECT_EQ(std::get<AlignedAllocError>(r), c.error);
  }
  EXPECT_EQ(zirvo::arena::name(AlignedAllocError::TooManyElements), "TooManyElements");
  EXPECT_EQ(zirvo::arena::name(AlignedAllocError::OutOfMemory), "OutOfMemory");
  EXPECT_EQ(zirvo::arena::name(AlignedAllocError::ZeroAlloc), "ZeroAlloc");
  EXPECT_EQ(zirvo::arena::name(AlignedAllocError::InvalidAlign), "InvalidAlign");
  // The stopping variant reports the same error kinds, with the kind's name placed in the message.
  EXPECT_FATAL(AlignedBuffer::create_or_stop(1, 0), "aligned allocation failed: ZeroAlloc");
}

TEST(AlignedBufferTest, OutOfMemoryIsAnError) {
#ifdef QOR_SANITIZED
  GTEST_SKIP() << "the sanitizer allocator stops on impossible requests";
#else
  // 2^62 bytes passes both size limits, so the failure has to come from the allocation itself.
  auto r = AlignedBuffer::create(uint64_t{1} << 62, 1);  // 4 EiB
  ASSERT_TRUE(std::holds_alternative<AlignedAllocError>(r));
  EXPECT_EQ(std::get<AlignedAllocError>(r), AlignedAllocError::OutOfMemory);
#endif
}

}  // namespace

namespace {

TEST(TensorTest, AddressesWithinLenCoversEveryAddressedElement) {
  struct Case {
    const char* name;
    uint64_t len, rank;
    Slots shape;
    StrideSlots strides;
    bool ok;
  };
  // The highest address is the sum of (extent - 1) * stride: for 3 x 4 with strides 4 and 1 it is
  // 2 * 4 + 3 = 11, which fits a len of 12 but not 11. Fitting addresses are not sufficient, since
  // a leading slot other than 1 is refused, as is the huge extent whose zero stride addresses only
  // element 0.
  const Case cases[] = {
      {"row-major fits", 12, 2, {1, 1, 3, 4}, {12, 12, 4, 1}, true},
      {"one short", 11, 2, {1, 1, 3, 4}, {12, 12, 4, 1}, false},
      {"transposed view", 12, 2, {1, 1, 4, 3}, {12, 12, 1, 4}, true},
      {"leading slot not 1", 12, 2, {2, 1, 3, 4}, {12, 12, 4, 1}, false},
      {"negative stride", 12, 1, {1, 1, 1, 3}, {3, 3, 3, -1}, false},
      {"no elements", 0, 3, {1, 2, 0, 5}, {0, 0, 5, 1}, true},
      {"rank 5", 100, 5, {1, 1, 1, 1}, {1, 1, 1, 1}, false},
      {"wrapping stride", 12, 1, {1, 1, 1, 3}, {3, 3, 3, INT64_MAX}, false},
      {"huge extent", 12, 1, {1, 1, 1, UINT64_MAX}, {1, 1, 1, 0}, false},
      {"zero stride broadcast", 1, 2, {1, 1, 5, 5}, {0, 0, 0, 0}, true},
  };
  std::array<float, 1> storage{};
  for (const Case& c : cases) {
    Tensor t = Tensor::borrowed(storage.data(), c.len, c.rank, Shape{c.shape}, Strides{c.strides});
    // The answer is a plain bool even for rank 5, where dims() would stop the program, so it can
    // be asked before the other methods are used.
    EXPECT_EQ(t.addresses_within_len(), c.ok) << c.name;
  }
}

TEST(TensorTest, MoreThanFourExtentsIsAFatalIndexError) {
  const uint64_t five[] = {1, 2, 3, 4, 5};
  // A fifth extent is neither dropped nor folded into another slot.
  EXPECT_FATAL(Tensor::zeros(five), "index 5 is past the end of 4 elements");
}

}  // namespace
