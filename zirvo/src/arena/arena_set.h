#pragma once
// A runner's working memory: the stack, heap and bump arenas over three regions of one
// zeroed, 64-byte-aligned block. Tensors refer to the arenas inside the set, so the set
// never moves (it is neither copyable nor movable) and every StackSlot and HeapBlock tensor
// must be released before it is destroyed.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "zirvo/src/arena/aligned_buffer.h"
#include "zirvo/src/arena/arena_overflow.h"
#include "zirvo/src/arena/bump_arena.h"
#include "zirvo/src/arena/heap_arena.h"
#include "zirvo/src/arena/stack_arena.h"

namespace zirvo::arena {

// Where the three regions of an arena block start, for region sizes (bump, stack, heap).
// The bump region starts at 0, the stack region at r(bump), the heap region at
// r(bump) + r(stack), where r rounds up to a multiple of 64; `block_size` is
// r(bump) + r(stack) + heap, or 1 when that is 0. Nothing when the sums do not fit in 64 bits.
struct ArenaLayout {
  uint64_t stack_offset = 0;
  uint64_t heap_offset = 0;
  uint64_t block_size = 1;

  static std::optional<ArenaLayout> of(uint64_t bump_size, uint64_t stack_size,
                                       uint64_t heap_size) noexcept;
};

class ArenaSet {
 public:
  stack_arena::StackArena stack;
  heap_arena::HeapArena heap;
  BumpArena bump;

  // Places the three arenas over `block` (64-byte aligned, `block_size` bytes) by ArenaLayout,
  // each in its initial state and told its unrounded size. Stops with "arena block too small
  // for its regions" when the layout does not fit in the block, or the sizes overflow.
  ArenaSet(std::byte* block, uint64_t block_size, uint64_t bump_size, uint64_t stack_size,
           uint64_t heap_size) noexcept;
  ArenaSet(const ArenaSet&) = delete;
  ArenaSet& operator=(const ArenaSet&) = delete;
  // A stack slot or heap block still held would later be released into freed memory: that
  // stops with "arena set destroyed while arena tensors are live".
  ~ArenaSet();

  // Attaches `overflow` to the three arenas (null detaches it). See ArenaOverflow.
  void set_overflow(ArenaOverflow* overflow) noexcept {
    stack.overflow = overflow;
    heap.overflow = overflow;
    bump.overflow = overflow;
  }
};

// An arena set together with the block it subdivides, for owners that need nothing else
// (tests, tools). The set is a separate heap record, so the pair may be moved freely.
struct OwnedArenaSet {
  AlignedBuffer block;
  std::unique_ptr<ArenaSet> arenas;

  // Stops with "aligned allocation failed: {kind}" when the block cannot be made, and like
  // ArenaSet when the sizes overflow.
  static OwnedArenaSet create(uint64_t bump_size, uint64_t stack_size, uint64_t heap_size) noexcept;

  ArenaSet& operator*() const noexcept { return *arenas; }
  ArenaSet* operator->() const noexcept { return arenas.get(); }
};

}  // namespace zirvo::arena
