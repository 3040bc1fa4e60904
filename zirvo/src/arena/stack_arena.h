#pragma once
// The stack arena: up to 64 live slots with stack-like reclamation, for the short-lived
// intermediates of a layer (StackSlot tensors).
//
// Every allocation starts at the current top rounded up to 64 bytes; the slot records its
// padding plus payload. Releasing the top slot reclaims it together with every released slot
// directly below it; releasing a slot below a live one only clears its live bit, and its bytes
// come back once everything above it has been released.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "zirvo/src/tensor/tensor.h"

namespace zirvo::arena {
class ArenaOverflow;
}

namespace zirvo::arena::stack_arena {

inline constexpr uint64_t kMaxSlots = 64;

class StackArena {
 public:
  // Head: the region.
  std::byte* base = nullptr;  // 64-byte aligned
  uint64_t size = 0;          // region size in bytes

  // State.
  bool in_use = false;                           // set for the duration of every operation
  std::array<uint64_t, kMaxSlots> slot_sizes{};  // padding + payload of each slot
  uint64_t slot_count = 0;                       // 1 + highest slot not reclaimed; the next index
  uint64_t top = 0;                              // sum of slot_sizes below slot_count
  uint64_t live = 0;                             // bit i set while slot i is live
  uint64_t peak = 0;                             // largest value top has had
  // While attached, a slot past the end takes its memory from here (its recorded size is 0,
  // so releasing it reclaims nothing of the region) instead of stopping.
  ArenaOverflow* overflow = nullptr;

  StackArena(std::byte* base, uint64_t size) noexcept : base(base), size(size) {}
  StackArena(const StackArena&) = delete;
  StackArena& operator=(const StackArena&) = delete;

  // A StackSlot tensor of the given 1..4 extents (their number is the rank), row-major,
  // contents not cleared. Stops on a 65th live slot (fatal index error), on an extent product
  // that overflows ("capacity overflow"), and when the slot would end beyond the region.
  tensor::Tensor alloc(std::span<const uint64_t> extents) noexcept;
  tensor::Tensor alloc(std::initializer_list<uint64_t> extents) noexcept {
    return alloc(std::span<const uint64_t>(extents.begin(), extents.size()));
  }
  tensor::Tensor alloc_2d(uint64_t rows, uint64_t columns) noexcept {
    return alloc({rows, columns});
  }

  // Releases slot `slot` (called by TensorStorage::release; no other code frees arena memory).
  void free(uint64_t slot) noexcept;
};

}  // namespace zirvo::arena::stack_arena
