/*
 * Tests the bump, stack and heap arenas that an OwnedArenaSet places in one block. Fixed scenarios
 * check offsets, slot and record bookkeeping, and the messages of fatal stops. Randomised runs
 * drive the stack and heap arenas beside simple reference models and compare the full state after
 * the steps. The last tests attach an ArenaOverflow, which turns exhaustion from a stop into a
 * recorded event. Tensors are declared after their set throughout, so they release into it before
 * it is destroyed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "tests/support/cpp/expect_fatal.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/arena/heap_arena.h"
#include "zirvo/src/arena/stack_arena.h"

namespace {

using zirvo::arena::ArenaLayout;
using zirvo::arena::ArenaSet;
using zirvo::arena::OwnedArenaSet;
using zirvo::arena::heap_arena::HeapArena;
using zirvo::arena::heap_arena::HeapBlockRecord;
using zirvo::arena::stack_arena::StackArena;
using zirvo::tensor::Tensor;
using zirvo::tensor::TensorStorage;

// Byte distance from base to p. p must not lie below base, or the unsigned result wraps to a huge
// value.
uint64_t offset_in(const std::byte* base, const float* p) {
  return static_cast<uint64_t>(reinterpret_cast<const std::byte*>(p) - base);
}

// ---- layout and initial state ---------------------------------------------------------------

TEST(ArenaSetTest, RegionsArePlacedAtRoundedOffsets) {
  struct Case {
    uint64_t bump, stack, heap;
    uint64_t stack_offset, heap_offset, block_size;
  };
  // Each region starts at the next multiple of 64 after the previous one, but the block's end is
  // not rounded. For sizes 1, 1, 1 the stack starts at 64, the heap at 128 (65 rounded up), and
  // the block takes 129 bytes.
  const Case cases[] = {
      {0, 0, 0, 0, 0, 1},  // an empty plan still gets a 1-byte block
      {1, 1, 1, 64, 128, 129},
      {64, 128, 10, 64, 192, 202},
      {65, 0, 0, 128, 128, 128},
  };
  for (const Case& c : cases) {
    const auto layout = ArenaLayout::of(c.bump, c.stack, c.heap);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->stack_offset, c.stack_offset);
    EXPECT_EQ(layout->heap_offset, c.heap_offset);
    EXPECT_EQ(layout->block_size, c.block_size);

    OwnedArenaSet set = OwnedArenaSet::create(c.bump, c.stack, c.heap);
    EXPECT_EQ(set.block.size_bytes(), c.block_size);
    const std::byte* block = set.block.bytes();
    EXPECT_EQ(set->bump.base, block);
    EXPECT_EQ(set->stack.base, block + c.stack_offset);
    EXPECT_EQ(set->heap.base, block + c.heap_offset);
    // Each arena is told its unrounded size.
    EXPECT_EQ(set->bump.size, c.bump);
    EXPECT_EQ(set->stack.size, c.stack);
    EXPECT_EQ(set->heap.size, c.heap);
  }
}

TEST(ArenaSetTest, OverflowingPlansAndShortBlocksAreRefused) {
  // Three places where the sum can wrap: rounding up the bump size, adding two halves of 2^64, and
  // adding the heap size to an offset of 128.
  EXPECT_FALSE(ArenaLayout::of(UINT64_MAX - 10, 0, 0).has_value());
  EXPECT_FALSE(ArenaLayout::of(0, uint64_t{1} << 63, uint64_t{1} << 63).has_value());
  EXPECT_FALSE(ArenaLayout::of(64, 64, UINT64_MAX - 100).has_value());
  alignas(64) std::byte block[128];
  // The regions need 64 + 64 + 1 = 129 bytes, one more than the block has.
  EXPECT_FATAL(ArenaSet(block, sizeof block, 64, 64, 1), "arena block too small for its regions");
  EXPECT_FATAL(OwnedArenaSet::create(UINT64_MAX, 1, 1), "arena block too small for its regions");
}

TEST(ArenaSetTest, InitialHeapState) {
  OwnedArenaSet set = OwnedArenaSet::create(0, 0, 1000);
  const HeapArena& h = set->heap;
  EXPECT_EQ(h.blocks[0].size, 1000u);
  EXPECT_EQ(h.blocks[0].offset, 0u);
  EXPECT_EQ(h.blocks[0].has_next, 0);
  EXPECT_EQ(h.blocks[0].has_prev, 0);
  EXPECT_EQ(h.blocks[0].free, 1);
  for (int r = 1; r < 64; ++r) {
    EXPECT_EQ(h.blocks[r].size, 0u);
    EXPECT_EQ(h.blocks[r].free, 0);
  }
  EXPECT_EQ(h.spare_count, 63);
  // spare is a stack with its top at spare_count - 1, so record 1 at position 62 is handed out
  // first. Position 63 holds 0 but lies above the count, because record 0 is already in the list.
  for (int k = 0; k < 64; ++k) EXPECT_EQ(h.spare[k], 63 - k);
  EXPECT_EQ(h.head, 0);
  EXPECT_EQ(h.used, 0u);
  const StackArena& s = set->stack;
  EXPECT_EQ(s.slot_count, 0u);
  EXPECT_EQ(s.top, 0u);
  EXPECT_EQ(s.live, 0u);
}

// ---- stack arena ------------------------------------------------------------------------------

TEST(StackArenaTest, ReleasingBelowALiveSlotReclaimsOnlyWhenTheTopGoes) {
  OwnedArenaSet set = OwnedArenaSet::create(0, 4096, 0);
  StackArena& s = set->stack;
  Tensor a = s.alloc({16});
  Tensor b = s.alloc({4, 4});
  EXPECT_EQ(a.storage.kind(), TensorStorage::Kind::StackSlot);
  EXPECT_EQ(a.storage.index(), 0);
  EXPECT_EQ(b.storage.index(), 1);
  EXPECT_EQ(s.top, 128u);
  a.release();
  EXPECT_EQ(s.top, 128u);
  EXPECT_EQ(s.slot_count, 2u);
  // Bit k of live stands for slot k. Slot 0 is dead but stays below the live slot 1, so neither
  // top nor slot_count can drop yet.
  EXPECT_EQ(s.live, 0b10u);
  b.release();
  EXPECT_EQ(s.top, 0u);
  EXPECT_EQ(s.slot_count, 0u);
  EXPECT_EQ(s.slot_sizes[0], 0u);
  EXPECT_EQ(s.slot_sizes[1], 0u);
  // peak is a high-water mark and keeps its value when the slots go.
  EXPECT_EQ(s.peak, 128u);
}

TEST(StackArenaTest, SlotSizeIncludesPaddingTo64Bytes) {
  OwnedArenaSet set = OwnedArenaSet::create(0, 4096, 0);
  StackArena& s = set->stack;
  Tensor a = s.alloc({3});
  EXPECT_EQ(s.top, 12u);
  EXPECT_EQ(s.slot_sizes[0], 12u);
  Tensor b = s.alloc_2d(2, 5);
  EXPECT_EQ(offset_in(s.base, b.data), 64u);
  // The second slot starts at 64, and the 52 bytes from 12 to 64 are charged to it. Slot sizes
  // therefore add up to top (12 + 92 = 104), and popping a slot needs nothing but its size.
  EXPECT_EQ(s.slot_sizes[1], 52u + 40u);
  EXPECT_EQ(s.top, 104u);
  EXPECT_EQ(b.rank, 2u);
  EXPECT_EQ(b.shape.slots, (std::array<uint64_t, 4>{1, 1, 2, 5}));
  // The unused leading slots have extent 1 and carry the row-major stride 2 * 5 = 10.
  EXPECT_EQ(b.strides.slots, (std::array<int64_t, 4>{10, 10, 5, 1}));
  EXPECT_EQ(b.len, 10u);
}

TEST(StackArenaTest, SixtyFourLiveSlotsAndNoMore) {
  OwnedArenaSet set = OwnedArenaSet::create(0, 64 * 64, 0);
  StackArena& s = set->stack;
  std::vector<Tensor> live;
  for (int k = 0; k < 64; ++k) live.push_back(s.alloc({1}));
  EXPECT_EQ(s.slot_count, 64u);
  EXPECT_EQ(s.live, UINT64_MAX);
  // A further slot would start at 4096 and pass the region's end too, so the index message shows
  // that the slot limit is checked first.
  EXPECT_FATAL(s.alloc({1}), "index 64 is past the end of 64 elements");
  // Slots released in any order come back once everything above them is gone.
  for (int k = 0; k < 64; k += 2) live[k].release();
  EXPECT_EQ(s.slot_count, 64u);
  // Releasing slot 63 also uncovers the dead slot 62, so each step here removes a pair, down to 1
  // and 0.
  for (int k = 63; k >= 1; k -= 2) live[k].release();
  EXPECT_EQ(s.slot_count, 0u);
  EXPECT_EQ(s.top, 0u);
}

TEST(StackArenaTest, AllocationPastTheRegionStops) {
  OwnedArenaSet set = OwnedArenaSet::create(0, 100, 64);
  StackArena& s = set->stack;
  Tensor a = s.alloc({16});  // 64 bytes
  Tensor b = s.alloc({9});   // 36 bytes: ends exactly at 100
  EXPECT_EQ(s.top, 100u);
  // The slot would start at 128: 28 bytes of padding plus 4 of data make the 32 bytes in the
  // message.
  EXPECT_FATAL(s.alloc({1}),
               "stack arena overflow: a slot of 32 bytes at offset 100 passes the end of the "
               "100-byte region");
  // An element count whose byte size wraps must not pass as a small slot.
  b.release();
  // 2^62 * 4 is 2^64, which wraps to 0 in 64 bits.
  EXPECT_FATAL(s.alloc({uint64_t{1} << 62, 4}), "capacity overflow");
}

// ---- heap arena -------------------------------------------------------------------------------

// Writes a block list into the heap's records, in list order, at consecutive indices starting
// from 0, and rebuilds spare and used to match. For setting up exact shapes of the list.
void set_blocks(HeapArena& h, const std::vector<std::pair<uint64_t, bool>>& sizes_and_free) {
  uint64_t offset = 0;
  h.used = 0;
  const size_t n = sizes_and_free.size();
  // All 64 records are cleared first, so no stale links or sizes survive. head is not written, so
  // it must still be 0, where the new list begins.
  for (size_t r = 0; r < 64; ++r) h.blocks[r] = HeapBlockRecord{};
  for (size_t r = 0; r < n; ++r) {
    HeapBlockRecord& b = h.blocks[r];
    b.size = sizes_and_free[r].first;
    b.offset = offset;
    b.free = sizes_and_free[r].second ? 1 : 0;
    b.has_prev = r > 0;
    b.prev = static_cast<uint8_t>(r > 0 ? r - 1 : 0);
    b.has_next = r + 1 < n;
    b.next = static_cast<uint8_t>(r + 1 < n ? r + 1 : 0);
    offset += b.size;
    if (!b.free) h.used += b.size;
  }
  // The sizes given must add up to the whole region. A failed ASSERT leaves this helper before the
  // spare stack is rebuilt.
  ASSERT_EQ(offset, h.size);
  h.spare_count = 0;
  // Indices are pushed from 63 downwards, so the lowest unused one ends on top; with six blocks
  // that is record 6. The list needs at least one block, since an unsigned r cannot drop below 0.
  for (size_t r = 63; r >= n; --r) h.spare[h.spare_count++] = static_cast<uint8_t>(r);
}

TEST(HeapArenaTest, BestFitTakesTheFirstSmallestBlockAndSplits) {
  OwnedArenaSet set = OwnedArenaSet::create(0, 0, 768);
  HeapArena& h = set->heap;
  // Free 256, used 64, free 128, used 64, free 128, used 128.
  set_blocks(h, {{256, true}, {64, false}, {128, true}, {64, false}, {128, true}, {128, false}});
  const uint8_t spare_top = h.spare[h.spare_count - 1];
  const auto a = h.alloc(25);  // 100 bytes
  // Both 128-byte blocks are the tightest fit for 100 bytes, and the earlier one, at offset 256 +
  // 64 = 320, wins the tie. 320 is a multiple of 64, so no padding is added.
  EXPECT_EQ(a.block, 2);
  EXPECT_EQ(a.count, 25u);
  EXPECT_EQ(offset_in(h.base, a.data), 320u);
  EXPECT_EQ(h.blocks[2].size, 100u);
  EXPECT_EQ(h.blocks[2].next, spare_top);
  const HeapBlockRecord& split = h.blocks[spare_top];
  EXPECT_EQ(split.size, 28u);
  EXPECT_EQ(split.offset, 420u);
  EXPECT_EQ(split.free, 1);
  EXPECT_EQ(split.prev, 2);
  EXPECT_EQ(split.next, 3);
  EXPECT_EQ(h.blocks[3].prev, spare_top);
  EXPECT_EQ(h.used, 256u + 100u);
  // peak records the furthest end of an allocated block, 320 + 100, and not the highest value of
  // used, which is 356 here.
  EXPECT_EQ(h.peak, 420u);

  // The next allocation from the unaligned 28-byte block pays 44 bytes of padding, so it does
  // not fit there; 7 elements take the next best block (the last 128).
  const auto b = h.alloc(7);
  // Seven elements are exactly 28 bytes, so it is alignment that rules out the split block: its
  // data would have to start at 448, where that block ends. The 128 bytes at offset 512 then beat
  // the 256 at offset 0.
  EXPECT_EQ(b.block, 4);
  EXPECT_EQ(offset_in(h.base, b.data), 512u);
  set_blocks(h, {{768, true}});  // nothing live when the set goes
}

TEST(HeapArenaTest, ExactFitTakesNoSpareRecord) {
  OwnedArenaSet set = OwnedArenaSet::create(0, 0, 256);
  HeapArena& h = set->heap;
  const auto a = h.alloc(64);
  EXPECT_EQ(a.block, 0);
  // 64 elements fill the 256 bytes exactly, so there is no remainder to describe and no record
  // leaves the spare stack.
  EXPECT_EQ(h.spare_count, 63);
  EXPECT_EQ(h.blocks[0].has_next, 0);
  EXPECT_EQ(h.used, 256u);
  // alloc() returns a bare block, not a tensor, so it has to be freed by hand; a set destroyed
  // with a live block stops.
  h.free(a.block);
}

TEST(HeapArenaTest, FreeingBetweenTwoFreeBlocksMergesIntoTheLowerRecord) {
  OwnedArenaSet set = OwnedArenaSet::create(0, 0, 1024);
  HeapArena& h = set->heap;
  Tensor a = h.alloc_tensor({16});  // record 0, 64 bytes
  Tensor b = h.alloc_tensor({32});  // record 1, 128 bytes
  Tensor c = h.alloc_tensor({16});  // record 2, 64 bytes
  Tensor d = h.alloc_tensor({16});  // record 3; record 4 is the free rest
  EXPECT_EQ(b.storage.index(), 1);
  EXPECT_EQ(c.storage.index(), 2);
  a.release();
  c.release();
  const uint64_t used_before = h.used;
  const uint8_t count_before = h.spare_count;
  // Both neighbours are free by now, so 64 + 128 + 64 bytes collapse into record 0 and two records
  // become spare.
  b.release();
  EXPECT_EQ(h.used, used_before - 128);
  EXPECT_EQ(h.spare_count, count_before + 2);
  EXPECT_EQ(h.spare[h.spare_count - 2], 2);  // the upper neighbour first
  EXPECT_EQ(h.spare[h.spare_count - 1], 1);  // then the freed block
  EXPECT_EQ(h.blocks[0].size, 256u);
  EXPECT_EQ(h.blocks[0].free, 1);
  EXPECT_EQ(h.blocks[0].next, 3);
  EXPECT_EQ(h.blocks[3].prev, 0);
  // Indices pushed last are reused first.
  Tensor e = h.alloc_tensor({1});
  // The merged 256-byte block is a tighter fit than the 704 bytes left at the end. Splitting it
  // pops record 1, the last one pushed.
  EXPECT_EQ(e.storage.index(), 0);
  EXPECT_EQ(h.blocks[0].next, 1);
}

TEST(HeapArenaTest, NoFittingBlockStopsWithTheFragmentationMessage) {
  OwnedArenaSet set = OwnedArenaSet::create(0, 0, 364);
  HeapArena& h = set->heap;
  set_blocks(h, {{150, true}, {64, false}, {150, true}});
  // 300 bytes are free in total, but a request needs one contiguous block and neither 150-byte
  // piece holds 200.
  EXPECT_FATAL(h.alloc(50),
               "Failed to allocate 200 bytes: memory is too fragmented (300 bytes free)");
  set_blocks(h, {{364, true}});
}

TEST(HeapArenaTest, EmptyRegion) {
  OwnedArenaSet set = OwnedArenaSet::create(0, 0, 0);
  HeapArena& h = set->heap;
  // Zero elements fit a zero-size block, which then counts as allocated although it adds nothing
  // to used.
  const auto a = h.alloc(0);
  EXPECT_EQ(reinterpret_cast<std::byte*>(a.data), h.base);
  EXPECT_FATAL(h.alloc(1), "Failed to allocate 4 bytes: memory is too fragmented (0 bytes free)");
  h.free(a.block);
}

TEST(ArenaSetTest, DestroyingTheSetWhileArenaTensorsAreLiveStops) {
  auto destroy_with = [](bool stack_slot) {
    OwnedArenaSet set = OwnedArenaSet::create(0, 256, 256);
    // The heap tensor has no elements, so used stays 0. The check at destruction must therefore
    // look at the block list and not at used.
    Tensor t = stack_slot ? set->stack.alloc({1}) : set->heap.alloc_tensor({0});
    // At scope end the tensor would go before the set, so the arenas are destroyed explicitly to
    // reach the check.
    set.arenas.reset();  // the tensor would later release into freed memory
  };
  EXPECT_FATAL(destroy_with(true), "arena set destroyed while arena tensors are live");
  EXPECT_FATAL(destroy_with(false), "arena set destroyed while arena tensors are live");
}

TEST(HeapArenaTest, FaultsStop) {
  OwnedArenaSet set = OwnedArenaSet::create(0, 0, 1 << 16);
  HeapArena& h = set->heap;
  EXPECT_FATAL(h.alloc(uint64_t{1} << 62), "capacity overflow");
  EXPECT_FATAL(h.free(64), "index 64 is past the end of 64 elements");
  // Record 0 is in the list but free, while record 5 below is a spare one outside the list; both
  // are refused alike.
  EXPECT_FATAL(h.free(0), "heap arena block released twice or never allocated");
  EXPECT_FATAL(h.free(5), "heap arena block released twice or never allocated");
  // 64 records: 63 one-element blocks and the free rest use them all; one more split has none.
  std::vector<Tensor> held;
  // The first block takes 4 bytes and each later one 60 of padding plus 4, in all 4 + 62 * 64 =
  // 3972 of 65536 bytes. Memory is plentiful, so the stop below comes from the missing record
  // alone.
  for (int k = 0; k < 63; ++k) held.push_back(h.alloc_tensor({1}));
  EXPECT_EQ(h.spare_count, 0);
  EXPECT_FATAL(h.alloc(1), "heap arena has no spare block record");
}

TEST(ArenaTest, NestedUseStops) {
  OwnedArenaSet set = OwnedArenaSet::create(256, 256, 256);
  // The flag is set by hand to stand in for a call made while another one is still inside the
  // arena.
  set->stack.in_use = true;
  EXPECT_FATAL(set->stack.alloc({1}), "arena is already in use");
  set->stack.in_use = false;
  set->heap.in_use = true;
  EXPECT_FATAL(set->heap.alloc(1), "arena is already in use");
  set->heap.in_use = false;
  set->bump.in_use = true;
  EXPECT_FATAL(set->bump.alloc_zeroed(1), "arena is already in use");
  set->bump.in_use = false;
  // Releasing a tensor while its arena is busy is the same fault.
  Tensor t = set->stack.alloc({1});
  set->stack.in_use = true;
  EXPECT_FATAL(t.release(), "arena is already in use");
  // Cleared again so that the tensor can still give its slot back when it leaves scope.
  set->stack.in_use = false;
}

// ---- bump arena -------------------------------------------------------------------------------

TEST(BumpArenaTest, AllocationsAreAlignedAndZeroed) {
  OwnedArenaSet set = OwnedArenaSet::create(192, 0, 0);
  auto& bump = set->bump;
  std::memset(bump.base, 0xff, 192);  // zeroing is the allocation's job, not the block's
  float* a = bump.alloc_zeroed(1);
  float* b = bump.alloc_zeroed(1);
  EXPECT_EQ(reinterpret_cast<std::byte*>(b) - reinterpret_cast<std::byte*>(a), 64);
  EXPECT_EQ(*a, 0.0f);
  EXPECT_EQ(*b, 0.0f);
  // used includes padding: 4 bytes, then 60 to reach offset 64, then 4 more.
  EXPECT_EQ(bump.used, 68u);
  Tensor t = bump.alloc_zeroed_tensor({2, 3});
  EXPECT_EQ(t.storage.kind(), TensorStorage::Kind::Borrowed);
  EXPECT_EQ(offset_in(bump.base, t.data), 128u);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(t.data[k], 0.0f);
  EXPECT_EQ(bump.used, 152u);
  // Eight elements take 32 bytes plus 40 of padding from 152 to 192, which gives the 72 in the
  // message.
  EXPECT_FATAL(bump.alloc_zeroed(8),
               "bump arena overflow: 72 bytes at offset 152 pass the end of the 192-byte region");
  EXPECT_FATAL(bump.alloc_zeroed(uint64_t{1} << 62), "capacity overflow");
}

// ---- randomised runs against reference models -------------------------------------------------

// The heap as a plain list of blocks in address order.
struct RefBlock {
  uint64_t offset, size;
  bool free;
  uint64_t id = 0;  // of the allocation; zero-size blocks can share an offset
};

// A deliberately simple heap: a vector in address order, with no links or record indices. It
// applies the same placement, split and merge rules as the arena, so block lists can be compared
// entry by entry.
struct RefHeap {
  // Padding depends on the real address and not on the offset alone, so the model needs the
  // arena's base.
  uint64_t base_address;
  std::vector<RefBlock> blocks;

  // Bytes up to the next multiple of 64. An address ending in 36 (mod 64) needs 28; the outer mask
  // turns 64 into 0 for an address that is already aligned.
  uint64_t pad(uint64_t offset) const { return (64 - ((base_address + offset) & 63)) & 63; }

  // Offset of the block taken, or nothing when none fits.
  std::optional<uint64_t> alloc(uint64_t n, uint64_t id) {
    size_t best = blocks.size();
    for (size_t i = 0; i < blocks.size(); ++i) {
      const RefBlock& b = blocks[i];
      const uint64_t needed = pad(b.offset) + 4 * n;
      // best == blocks.size() means no candidate yet. The strict comparison keeps the lowest block
      // among equal sizes, and padding is counted per block because it varies with the offset.
      if (b.free && b.size >= needed && (best == blocks.size() || b.size < blocks[best].size)) {
        best = i;
      }
    }
    if (best == blocks.size()) return std::nullopt;
    const uint64_t needed = pad(blocks[best].offset) + 4 * n;
    if (blocks[best].size > needed) {
      // The remainder is computed from the old size, so it must be inserted before that size is
      // cut to needed. Inserting behind best leaves the index valid.
      blocks.insert(blocks.begin() + best + 1,
                    RefBlock{blocks[best].offset + needed, blocks[best].size - needed, true});
      blocks[best].size = needed;
    }
    blocks[best].free = false;
    blocks[best].id = id;
    // This is the start of the block, before any padding, so it compares with the record's offset
    // and not with the data pointer.
    return blocks[best].offset;
  }

  // The id must belong to a live allocation, or the search runs off the vector. The upper
  // neighbour is merged first, while i still points at the freed block; merging into the lower one
  // then erases it.
  void free(uint64_t id) {
    size_t i = 0;
    while (blocks[i].free || blocks[i].id != id) ++i;
    blocks[i].free = true;
    if (i + 1 < blocks.size() && blocks[i + 1].free) {
      blocks[i].size += blocks[i + 1].size;
      blocks.erase(blocks.begin() + i + 1);
    }
    if (i > 0 && blocks[i - 1].free) {
      blocks[i - 1].size += blocks[i].size;
      blocks.erase(blocks.begin() + i);
    }
  }
};

// Walks the arena's list from head, checking it on its own terms and then against the model. A
// failed ASSERT returns from this helper only, so the caller has to test HasFatalFailure().
void expect_heap_matches(const HeapArena& h, const RefHeap& ref) {
  std::vector<RefBlock> list;
  std::set<int> seen;
  uint64_t expected_offset = 0;
  uint64_t allocated = 0;
  bool previous_free = false;
  int r = h.head;
  for (;;) {
    // A repeated record means a cycle; stopping here keeps the walk from running forever.
    ASSERT_TRUE(seen.insert(r).second) << "record " << r << " twice in the list";
    const HeapBlockRecord& b = h.blocks[r];
    ASSERT_EQ(b.offset, expected_offset) << "blocks must partition the region";
    ASSERT_FALSE(previous_free && b.free) << "two adjacent free blocks";
    if (b.has_prev) {
      ASSERT_EQ(h.blocks[b.prev].next, r);
    }
    previous_free = b.free;
    if (!b.free) allocated += b.size;
    expected_offset += b.size;
    list.push_back({b.offset, b.size, b.free != 0});
    if (!b.has_next) break;
    r = b.next;
  }
  ASSERT_EQ(expected_offset, h.size);
  ASSERT_EQ(h.used, allocated);
  // Every record is either in the list or on the spare stack, exactly once.
  for (int k = 0; k < h.spare_count; ++k) ASSERT_TRUE(seen.insert(h.spare[k]).second);
  // With duplicates ruled out above, 64 distinct indices mean that no record has been lost.
  ASSERT_EQ(seen.size(), 64u);
  ASSERT_EQ(list.size(), ref.blocks.size());
  for (size_t i = 0; i < list.size(); ++i) {
    ASSERT_EQ(list[i].offset, ref.blocks[i].offset);
    ASSERT_EQ(list[i].size, ref.blocks[i].size);
    ASSERT_EQ(list[i].free, ref.blocks[i].free);
  }
}

TEST(HeapArenaTest, RandomisedRunKeepsTheInvariantsOfTheReferenceModel) {
  // A fixed seed makes each run repeat the same sequence of requests.
  std::mt19937_64 rng(20260101);
  for (int round = 0; round < 20; ++round) {
    const uint64_t size = 2000 + rng() % 6000;
    OwnedArenaSet set = OwnedArenaSet::create(0, 0, size);
    HeapArena& h = set->heap;
    RefHeap ref{reinterpret_cast<uint64_t>(h.base), {{0, size, true}}};
    std::vector<std::pair<uint64_t, Tensor>> live;  // allocation id, tensor
    for (uint64_t step = 0; step < 400; ++step) {
      const bool allocate = live.empty() || (live.size() < 40 && rng() % 100 < 55);
      if (allocate) {
        // At least a quarter of the requests are empty, which exercises zero-size blocks that
        // share an offset with a neighbour.
        const uint64_t n = rng() % 4 == 0 ? 0 : rng() % 200;
        const auto want = ref.alloc(n, step);
        // The model returns before changing anything when no block fits, so both sides stay in
        // step.
        if (!want) continue;  // the arena would stop here; the fatal path is tested above
        Tensor t = h.alloc_tensor({n});
        ASSERT_EQ(h.blocks[t.storage.index()].offset, *want);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(t.data) % 64, 0u);
        ASSERT_GE(reinterpret_cast<std::byte*>(t.data) + 4 * n, h.base);
        ASSERT_LE(reinterpret_cast<std::byte*>(t.data) + 4 * n, h.base + h.size);
        std::fill_n(t.data, n, static_cast<float>(step));  // ASan checks the range
        live.emplace_back(step, std::move(t));
      } else {
        const size_t victim = rng() % live.size();
        ref.free(live[victim].first);
        live[victim].second.release();
        live.erase(live.begin() + victim);
      }
      expect_heap_matches(h, ref);
      if (testing::Test::HasFatalFailure()) return;
    }
    live.clear();
    EXPECT_EQ(h.used, 0u);
    // With everything released, merging must have restored a single block of the full size,
    // whatever the order of releases.
    EXPECT_EQ(h.blocks[h.head].size, size);
  }
}

TEST(StackArenaTest, RandomisedRunMatchesTheReferenceModel) {
  std::mt19937_64 rng(7);
  // At most 64 slots of under 448 bytes each, padding included, stay far below 1 MiB, so this run
  // cannot overflow the region.
  OwnedArenaSet set = OwnedArenaSet::create(0, 1 << 20, 0);
  StackArena& s = set->stack;
  struct RefSlot {
    uint64_t start, size;
    bool live;
  };
  std::vector<RefSlot> ref;  // slots below slot_count
  std::vector<std::pair<size_t, Tensor>> live;
  for (int step = 0; step < 3000; ++step) {
    // ref also counts dead slots held down by a live one above them, since these still occupy an
    // index in the arena.
    const bool allocate = live.empty() || (ref.size() < 64 && rng() % 100 < 55);
    if (allocate) {
      const uint64_t n = rng() % 100;
      uint64_t top = 0;
      for (const RefSlot& r : ref) top += r.size;
      const uint64_t start = (top + 63) & ~uint64_t{63};
      // The size includes the padding in front: with top at 100 the slot starts at 128, and one
      // element makes 28 + 4 = 32.
      ref.push_back({start, start - top + 4 * n, true});
      Tensor t = s.alloc({n});
      ASSERT_EQ(offset_in(s.base, t.data), start);
      ASSERT_EQ(t.storage.index(), ref.size() - 1);
      live.emplace_back(ref.size() - 1, std::move(t));
    } else {
      const size_t victim = rng() % live.size();
      // The stored index stays valid because dead slots are popped from the end alone, which stops
      // at the first live one.
      ref[live[victim].first].live = false;
      live[victim].second.release();
      live.erase(live.begin() + victim);
      while (!ref.empty() && !ref.back().live) ref.pop_back();
    }
    uint64_t top = 0;
    for (const RefSlot& r : ref) top += r.size;
    ASSERT_EQ(s.slot_count, ref.size());
    ASSERT_EQ(s.top, top);
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(s.slot_sizes[i], ref[i].size);
    // Slots above the count must be reset to zero and not keep their old sizes.
    for (size_t i = ref.size(); i < 64; ++i) ASSERT_EQ(s.slot_sizes[i], 0u);
  }
}

}  // namespace

// ---- exhaustion reported as a value ------------------------------------------------------------

namespace zirvo::arena {
namespace {

TEST(ArenaOverflowTest, AttachedRequestsThatDoNotFitAreServedAndRecorded) {
  OwnedArenaSet set = OwnedArenaSet::create(64, 64, 64);
  ArenaOverflow overflow;
  set->set_overflow(&overflow);
  EXPECT_FALSE(overflow.exhausted());
  EXPECT_EQ(overflow.first_arena(), "");

  // What fits still comes from the regions.
  tensor::Tensor fits = set->stack.alloc({16});
  EXPECT_EQ(reinterpret_cast<std::byte*>(fits.data), set->stack.base);
  EXPECT_FALSE(overflow.exhausted());

  // A slot past the end: usable memory of its full size, the region's top unchanged.
  tensor::Tensor big = set->stack.alloc({8, 8});
  EXPECT_TRUE(overflow.exhausted());
  EXPECT_EQ(overflow.first_arena(), "stack");
  for (uint64_t i = 0; i < big.len; ++i) big.data[i] = 1.0f;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big.data) % 64, 0u);
  EXPECT_EQ(set->stack.top, 64u);
  // This memory is outside the region, so its release must not pop the slot of the tensor that is
  // still live.
  big.release();
  EXPECT_EQ(set->stack.top, 64u);
  fits.release();
  EXPECT_EQ(set->stack.top, 0u);
  EXPECT_EQ(set->stack.live, 0u);

  // A heap request no block fits: the list is untouched, before and after its release.
  tensor::Tensor heap = set->heap.alloc_tensor({100});
  for (uint64_t i = 0; i < heap.len; ++i) heap.data[i] = 2.0f;
  // 400 bytes cannot come from the 64-byte region, so no record is marked as allocated for them.
  EXPECT_FALSE(set->heap.has_allocated_blocks());
  heap.release();
  EXPECT_FALSE(set->heap.has_allocated_blocks());
  EXPECT_EQ(set->heap.used, 0u);

  // Bump memory past the end is zeroed like the region's.
  float* z = set->bump.alloc_zeroed(40);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(z[i], 0.0f);
  EXPECT_EQ(set->bump.used, 0u);
  EXPECT_EQ(overflow.first_arena(), "stack");  // the first arena that ran out stays named

  // The overflow object is declared after the set and is destroyed first, so it is detached before
  // the arenas could hold a dangling pointer.
  set->set_overflow(nullptr);
}

TEST(ArenaOverflowTest, DetachedArenasStopAgain) {
  OwnedArenaSet set = OwnedArenaSet::create(64, 64, 64);
  {
    ArenaOverflow overflow;
    set->set_overflow(&overflow);
    set->set_overflow(nullptr);
  }
  EXPECT_FATAL(set->bump.alloc_zeroed(17),
               "bump arena overflow: 68 bytes at offset 0 pass the end of the 64-byte region");
  // The overflow block index, 255, lies outside the 64 records. Without an attached overflow
  // object it is refused like any other bad index.
  EXPECT_FATAL(set->heap.free(heap_arena::kOverflowBlock),
               "index 255 is past the end of 64 elements");
}

}  // namespace
}  // namespace zirvo::arena
