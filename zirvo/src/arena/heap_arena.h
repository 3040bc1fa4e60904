#pragma once
// The heap arena: a best-fit allocator over at most 64 blocks with splitting and coalescing,
// for layer outputs (HeapBlock tensors).
//
// The blocks reachable from `head` through `next` partition the region in address order.
// Allocation takes the smallest free block that fits (the first in list order among equals),
// splitting off the rest into a record popped from `spare`; release merges a block with its
// free neighbours, always keeping the lower record and pushing the absorbed index on `spare`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "zirvo/src/tensor/tensor.h"

namespace zirvo::arena {
class ArenaOverflow;
}

namespace zirvo::arena::heap_arena {

inline constexpr uint64_t kMaxBlocks = 64;
// The block index of an allocation served by an attached ArenaOverflow; releasing it does
// nothing to the list.
inline constexpr uint8_t kOverflowBlock = 255;

struct HeapBlockRecord {
  uint64_t size = 0;    // bytes
  uint64_t offset = 0;  // bytes from base
  uint8_t has_next = 0;
  uint8_t next = 0;
  uint8_t has_prev = 0;
  uint8_t prev = 0;
  uint8_t free = 0;
};

// The result of a heap allocation. The caller turns it into a HeapBlock tensor with the shape
// of its choice (alloc_tensor does that for row-major results).
struct HeapAlloc {
  float* data = nullptr;
  uint64_t count = 0;
  uint8_t block = 0;
};

class HeapArena {
 public:
  // Head: the region.
  std::byte* base = nullptr;  // 64-byte aligned
  uint64_t size = 0;          // region size in bytes

  // State.
  bool in_use = false;
  std::array<HeapBlockRecord, kMaxBlocks> blocks{};
  uint64_t used = 0;  // bytes in allocated blocks, padding included
  uint64_t peak = 0;  // largest end offset of any allocated block
  std::array<uint8_t, kMaxBlocks>
      spare{};  // record indices not in the list; top at spare_count - 1
  uint8_t spare_count = 0;
  uint8_t head = 0;
  // While attached, a request no free block fits is served from here instead of stopping.
  ArenaOverflow* overflow = nullptr;

  // Initial state: record 0 is one free block over the whole region; records 1..63 are on the
  // spare stack so that they are taken in the order 1, 2, 3, ...
  HeapArena(std::byte* base, uint64_t size) noexcept;
  HeapArena(const HeapArena&) = delete;
  HeapArena& operator=(const HeapArena&) = delete;

  // n elements, 64-byte aligned, contents not cleared. Stops with "Failed to allocate {} bytes:
  // memory is too fragmented ({} bytes free)" when no free block fits, with "heap arena has no
  // spare block record" when a split finds all 64 records in use, and with "capacity overflow"
  // when 4 * n does not fit.
  HeapAlloc alloc(uint64_t n) noexcept;

  // A HeapBlock tensor of the given 1..4 extents, row-major, contents not cleared.
  tensor::Tensor alloc_tensor(std::span<const uint64_t> extents) noexcept;
  tensor::Tensor alloc_tensor(std::initializer_list<uint64_t> extents) noexcept {
    return alloc_tensor(std::span<const uint64_t>(extents.begin(), extents.size()));
  }

  // True while any block of the list is allocated (zero-size blocks included).
  bool has_allocated_blocks() const noexcept;

  // Releases block `block` (called by TensorStorage::release; no other code frees arena memory).
  void free(uint64_t block) noexcept;
};

}  // namespace zirvo::arena::heap_arena
