/*
 * Cuts one aligned block into bump, stack and heap regions and ties the arenas' lifetime to it.
 * ArenaLayout::of computes the offsets with checked sums, and both the ArenaSet constructor and
 * OwnedArenaSet::create rely on it, so the block is sized by the same rule that later places the
 * arenas in it. The destructor refuses to end while stack or heap tensors still hold memory.
 */
#include "zirvo/src/arena/arena_set.h"

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"

namespace zirvo::arena {

namespace {
std::optional<uint64_t> round_up_64(uint64_t x) noexcept {
  auto r = checked_add<uint64_t>(x, 63);
  if (!r) return std::nullopt;
  return *r & ~uint64_t{63};
}
}  // namespace

std::optional<ArenaLayout> ArenaLayout::of(uint64_t bump_size, uint64_t stack_size,
                                           uint64_t heap_size) noexcept {
  const auto bump = round_up_64(bump_size);
  const auto stack = round_up_64(stack_size);
  if (!bump || !stack) return std::nullopt;
  const auto heap_offset = checked_add(*bump, *stack);
  if (!heap_offset) return std::nullopt;
  const auto total = checked_add(*heap_offset, heap_size);
  if (!total) return std::nullopt;
  // Sizes 100, 10 and 5 give a stack offset of 128, a heap offset of 128 + 64 = 192 and a block
  // size of 197; the heap size is not rounded because nothing follows it.
  return ArenaLayout{*bump, *heap_offset, *total == 0 ? 1 : *total};
}

namespace {
ArenaLayout layout_or_stop(uint64_t block_size, uint64_t bump_size, uint64_t stack_size,
                           uint64_t heap_size) noexcept {
  const auto layout = ArenaLayout::of(bump_size, stack_size, heap_size);
  if (!layout || layout->block_size > block_size) fatal("arena block too small for its regions");
  return *layout;
}
}  // namespace

// The layout is checked inside the initializers, before either offset is used. Each arena gets its
// unrounded size, so the bytes up to the next region stay unused.
ArenaSet::ArenaSet(std::byte* block, uint64_t block_size, uint64_t bump_size, uint64_t stack_size,
                   uint64_t heap_size) noexcept
    : stack(block + layout_or_stop(block_size, bump_size, stack_size, heap_size).stack_offset,
            stack_size),
      heap(block + layout_or_stop(block_size, bump_size, stack_size, heap_size).heap_offset,
           heap_size),
      bump(block, bump_size) {}

ArenaSet::~ArenaSet() {
  // The bump arena is not asked, since its tensors are borrowed and give nothing back.
  if (stack.live != 0 || heap.has_allocated_blocks()) {
    fatal("arena set destroyed while arena tensors are live");
  }
}

OwnedArenaSet OwnedArenaSet::create(uint64_t bump_size, uint64_t stack_size,
                                    uint64_t heap_size) noexcept {
  const auto layout = ArenaLayout::of(bump_size, stack_size, heap_size);
  if (!layout) fatal("arena block too small for its regions");
  OwnedArenaSet owned{AlignedBuffer::create_or_stop(layout->block_size, 1), nullptr};
  // The arenas keep raw pointers into the block. Moving the pair keeps them valid because an
  // AlignedBuffer move passes on the same address.
  owned.arenas = std::make_unique<ArenaSet>(owned.block.bytes(), owned.block.size_bytes(),
                                            bump_size, stack_size, heap_size);
  return owned;
}

}  // namespace zirvo::arena
