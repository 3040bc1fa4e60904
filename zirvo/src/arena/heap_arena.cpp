/*
 * Allocates and releases variable-size blocks of one region through a doubly linked list of
 * records held in a fixed array. alloc picks a free record and splits off what it does not need,
 * alloc_tensor wraps the result with a storage that remembers the record index, and releasing that
 * storage leads back to free, which merges neighbours. Records move between the list and the spare
 * stack, and used follows the bytes of allocated blocks. Neither alloc nor free changes head,
 * because splits and merges both keep the lower record.
 */
#include "zirvo/src/arena/heap_arena.h"

#include <cinttypes>
#include <limits>

#include "zirvo/src/arena/arena_overflow.h"
#include "zirvo/src/arena/arena_use.h"
#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"

namespace zirvo::arena::heap_arena {

HeapArena::HeapArena(std::byte* base, uint64_t size) noexcept : base(base), size(size) {
  blocks[0] = HeapBlockRecord{size, 0, 0, 0, 0, 0, 1};
  // Records 1..63 on the stack with 1 on top: spare = [63, 62, ..., 1, 0], 63 entries.
  for (uint64_t k = 0; k < kMaxBlocks; ++k) spare[k] = static_cast<uint8_t>(kMaxBlocks - 1 - k);
  spare_count = kMaxBlocks - 1;
  head = 0;
}

// Walks the whole list for the best fit, then splits the chosen block if it is larger than needed.
// Payloads are not rounded, so a block may start off a 64-byte boundary and its padding counts
// towards its size. In a fresh 1024-byte region, n = 3 takes 12 bytes and leaves record 1 at
// offset 12; n = 4 then needs 52 + 16 = 68 bytes, puts its data at offset 64 and leaves 944 bytes
// in record 2 at offset 80.
HeapAlloc HeapArena::alloc(uint64_t n) noexcept {
  ArenaUse use(in_use);
  if (n > (uint64_t{1} << 61) - 1) fatal_capacity_overflow();
  const uint64_t payload = 4 * n;

  uint64_t best_size = std::numeric_limits<uint64_t>::max();
  bool found = false;
  uint8_t candidate = 0;
  uint64_t candidate_needed = 0;
  uint64_t r = head;
  // The list holds at most 64 records; the step bound keeps a corrupted list from looping.
  for (uint64_t steps = 0;; ++steps) {
    if (r >= kMaxBlocks) fatal_index(r, kMaxBlocks);
    if (steps >= kMaxBlocks) fatal("heap arena block list is corrupted");
    const HeapBlockRecord& b = blocks[r];
    if (b.free) {
      const uint64_t padding = padding_to_64(base + b.offset);
      const uint64_t needed = padding + payload;  // payload < 2^63, padding < 64
      // The strict comparison with best_size keeps the earlier block among equals.
      if (b.size >= needed && b.size < best_size) {
        best_size = b.size;
        found = true;
        candidate = static_cast<uint8_t>(r);
        candidate_needed = needed;
      }
    }
    if (!b.has_next) break;
    r = b.next;
  }

  if (!found && overflow != nullptr) {
    return HeapAlloc{static_cast<float*>(overflow->take(payload, "heap")), n, kOverflowBlock};
  }
  if (!found) {
    fatal_format("Failed to allocate %" PRIu64 " bytes: memory is too fragmented (%" PRIu64
                 " bytes free)",
                 payload, size - used);
  }

  HeapBlockRecord& c = blocks[candidate];
  // An exact fit needs no second record, so it succeeds even when the spare stack is empty.
  if (c.size > candidate_needed) {
    if (spare_count == 0) fatal("heap arena has no spare block record");
    spare_count -= 1;
    const uint8_t split = spare[spare_count];
    HeapBlockRecord& s = blocks[split];
    s.size = c.size - candidate_needed;
    s.offset = c.offset + candidate_needed;
    s.has_next = c.has_next;
    s.next = c.next;
    s.has_prev = 1;
    s.prev = candidate;
    s.free = 1;
    // The old successor must point back to the new record, or releasing it later would merge it
    // into the wrong block.
    if (c.has_next) blocks[c.next].prev = split;
    c.size = candidate_needed;
    c.has_next = 1;
    c.next = split;
  }
  c.free = 0;
  used += c.size;
  if (c.offset + c.size > peak) peak = c.offset + c.size;

  std::byte* start = base + c.offset;
  float* data = reinterpret_cast<float*>(start + padding_to_64(start));
  return HeapAlloc{data, n, candidate};
}

tensor::Tensor HeapArena::alloc_tensor(std::span<const uint64_t> extents) noexcept {
  if (extents.size() > 4) fatal_index(extents.size(), 4);
  const tensor::shape::Shape shape = tensor::shape::Shape::place(extents);
  const HeapAlloc a = alloc(shape.element_count());
  return tensor::Tensor(tensor::TensorStorage::heap_block(*this, a.block), a.data, a.count,
                        extents.size(), shape, tensor::strides::Strides::contiguous(shape));
}

bool HeapArena::has_allocated_blocks() const noexcept {
  uint64_t r = head;
  for (uint64_t steps = 0; steps < kMaxBlocks && r < kMaxBlocks; ++steps) {
    if (!blocks[r].free) return true;
    if (!blocks[r].has_next) return false;
    r = blocks[r].next;
  }
  // The ArenaSet destructor relies on this answer, so a damaged list stops the program there.
  return true;  // a list that does not end is not an empty arena
}

// Marks the block free and joins it with a free block on either side. One merge per side is
// enough, because no two adjacent blocks are ever both left free. In the example at alloc,
// releasing record 1 absorbs record 2 into 1012 bytes; releasing record 0 then absorbs record 1
// and restores the single 1024-byte block.
void HeapArena::free(uint64_t block) noexcept {
  ArenaUse use(in_use);
  // The overflow must still be attached when its tensors are released: without it, index 255 fails
  // the range check below.
  if (block == kOverflowBlock && overflow != nullptr) return;
  if (block >= kMaxBlocks) fatal_index(block, kMaxBlocks);
  HeapBlockRecord& b = blocks[block];
  // Only an allocated block of the list may come back; anything else would corrupt `used` and
  // the list. Records on the spare stack are cleared, so they have no previous record and are
  // not the head.
  if (b.free || (!b.has_prev && block != head)) {
    fatal("heap arena block released twice or never allocated");
  }
  b.free = 1;
  // This has to come before the merges, which add bytes to b.size that were already free.
  used -= b.size;

  auto push_spare = [this](uint8_t index) {
    spare[spare_count] = index;
    spare_count += 1;
  };

  if (b.has_next && blocks[b.next].free) {
    const uint8_t absorbed = b.next;
    HeapBlockRecord& n = blocks[absorbed];
    b.size += n.size;
    b.has_next = n.has_next;
    b.next = n.next;
    if (n.has_next) blocks[n.next].prev = static_cast<uint8_t>(block);
    // Clearing the record drops has_prev, which is what lets the check above catch a stale index.
    n = HeapBlockRecord{};
    push_spare(absorbed);
  }
  // Running second, this passes on whatever the first merge absorbed. Here the released record
  // itself goes to the spare stack, and b.prev has to be read before b is cleared.
  if (b.has_prev && blocks[b.prev].free) {
    HeapBlockRecord& p = blocks[b.prev];
    p.size += b.size;
    p.has_next = b.has_next;
    p.next = b.next;
    if (b.has_next) blocks[b.next].prev = b.prev;
    b = HeapBlockRecord{};
    push_spare(static_cast<uint8_t>(block));
  }
}

}  // namespace zirvo::arena::heap_arena

namespace zirvo::tensor {

namespace {
// The cast holds because heap_block below pairs this function only with the address of a
// HeapArena.
void give_back_block(void* arena, uint8_t block) noexcept {
  static_cast<arena::heap_arena::HeapArena*>(arena)->free(block);
}
}  // namespace

TensorStorage TensorStorage::heap_block(arena::heap_arena::HeapArena& arena,
                                        uint8_t block) noexcept {
  return arena_storage(Kind::HeapBlock, &arena, block, &give_back_block);
}

}  // namespace zirvo::tensor
