/*
 * Gives out tensor memory by raising top and takes it back from the upper end only. alloc uses
 * slot_count as the new slot's index and sets its bit in live; the tensor's storage carries that
 * index back to free, which clears the bit and lowers slot_count and top as far as the highest
 * live slot allows. Outside an operation, top equals the sum of the recorded sizes below
 * slot_count.
 */
#include "zirvo/src/arena/stack_arena.h"

#include <bit>
#include <cinttypes>

#include "zirvo/src/arena/arena_overflow.h"
#include "zirvo/src/arena/arena_use.h"
#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal_format.h"

namespace zirvo::arena::stack_arena {

tensor::Tensor StackArena::alloc(std::span<const uint64_t> extents) noexcept {
  ArenaUse use(in_use);
  if (extents.size() > 4) fatal_index(extents.size(), 4);
  const uint64_t i = slot_count;
  // Released slots beneath a live one still count here, since the index comes from slot_count and
  // not from the number of live bits.
  if (i >= kMaxSlots) fatal_index(i, kMaxSlots);
  live |= uint64_t{1} << i;

  const tensor::shape::Shape shape = tensor::shape::Shape::place(extents);
  const uint64_t n = shape.element_count();  // 4 * n fits in the signed range
  std::byte* position = base + top;
  const uint64_t padding = padding_to_64(position);
  const uint64_t slot_size = padding + 4 * n;
  const auto end = checked_add(top, slot_size);
  if ((!end || *end > size) && overflow != nullptr) {
    // The slot still takes an index and a live bit, so its release runs the usual path while top
    // stays correct.
    slot_sizes[i] = 0;
    slot_count += 1;
    float* data = static_cast<float*>(overflow->take(4 * n, "stack"));
    return tensor::Tensor(tensor::TensorStorage::stack_slot(*this, static_cast<uint8_t>(i)), data,
                          n, extents.size(), shape, tensor::strides::Strides::contiguous(shape));
  }
  if (!end || *end > size) {
    fatal_format("stack arena overflow: a slot of %" PRIu64 " bytes at offset %" PRIu64
                 " passes the end of the %" PRIu64 "-byte region",
                 slot_size, top, size);
  }

  // After a 12-byte slot, four floats need 52 bytes of padding and 16 of payload: the slot records
  // 68, top becomes 80 and the data starts at offset 64.
  slot_sizes[i] = slot_size;
  slot_count += 1;
  top = *end;
  if (top > peak) peak = top;

  float* data = reinterpret_cast<float*>(position + padding);
  return tensor::Tensor(tensor::TensorStorage::stack_slot(*this, static_cast<uint8_t>(i)), data, n,
                        extents.size(), shape, tensor::strides::Strides::contiguous(shape));
}

void StackArena::free(uint64_t slot) noexcept {
  ArenaUse use(in_use);
  if (slot >= kMaxSlots) fatal_index(slot, kMaxSlots);
  live &= ~(uint64_t{1} << slot);
  // One more than the highest live index. With slots 0 and 2 live and 1 already released,
  // releasing 2 leaves live at 1 and a count of 64 - 63 = 1, so the loop reclaims slots 1 and 2
  // together. Releasing 0 first would leave the count at 3 and reclaim nothing.
  const uint64_t new_count = live == 0 ? 0 : 64 - static_cast<uint64_t>(std::countl_zero(live));
  if (new_count < slot_count) {
    uint64_t reclaimed = 0;
    for (uint64_t k = new_count; k < slot_count; ++k) {
      reclaimed += slot_sizes[k];
      slot_sizes[k] = 0;
    }
    top -= reclaimed;
  }
  slot_count = new_count;
}

}  // namespace zirvo::arena::stack_arena

namespace zirvo::tensor {

namespace {
// Only stack_slot below hands out this function, with a StackArena address, so the cast matches.
void give_back_slot(void* arena, uint8_t slot) noexcept {
  static_cast<arena::stack_arena::StackArena*>(arena)->free(slot);
}
}  // namespace

TensorStorage TensorStorage::stack_slot(arena::stack_arena::StackArena& arena,
                                        uint8_t slot) noexcept {
  return arena_storage(Kind::StackSlot, &arena, slot, &give_back_slot);
}

}  // namespace zirvo::tensor
