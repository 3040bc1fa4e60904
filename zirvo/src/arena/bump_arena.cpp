/*
 * Hands out zeroed floats by advancing one offset, used, through the region; nothing here lowers
 * it again. alloc_zeroed_tensor derives the element count from the extents, takes the memory
 * through alloc_zeroed and wraps it as a borrowed tensor.
 */
#include "zirvo/src/arena/bump_arena.h"

#include <cinttypes>
#include <cstring>

#include "zirvo/src/arena/arena_overflow.h"
#include "zirvo/src/arena/arena_use.h"
#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal_format.h"

namespace zirvo::arena {

float* BumpArena::alloc_zeroed(uint64_t n) noexcept {
  check_not_in_use(in_use);
  // With n at most 2^61 - 1, neither 4 * n nor the padding added to it can overflow; only the sum
  // with used needs a checked add.
  if (n > (uint64_t{1} << 61) - 1) fatal_capacity_overflow();
  std::byte* position = base + used;
  const uint64_t padding = padding_to_64(position);
  const uint64_t taken = padding + 4 * n;
  const auto end = checked_add(used, taken);
  if ((!end || *end > size) && overflow != nullptr) {
    // used stays as it was, so a later, smaller request may still fit the region.
    return static_cast<float*>(overflow->take(4 * n, "bump"));
  }
  if (!end || *end > size) {
    fatal_format("bump arena overflow: %" PRIu64 " bytes at offset %" PRIu64
                 " pass the end of the %" PRIu64 "-byte region",
                 taken, used, size);
  }
  // With used at 4 and n = 3, the padding is 60 and 72 bytes are taken: the data starts at offset
  // 64 and used becomes 76.
  used = *end;
  float* data = reinterpret_cast<float*>(position + padding);
  if (n > 0) std::memset(data, 0, 4 * n);
  return data;
}

tensor::Tensor BumpArena::alloc_zeroed_tensor(std::span<const uint64_t> extents) noexcept {
  if (extents.size() > 4) fatal_index(extents.size(), 4);
  const tensor::shape::Shape shape = tensor::shape::Shape::place(extents);
  const uint64_t n = shape.element_count();
  float* data = alloc_zeroed(n);
  return tensor::Tensor::borrowed(data, n, extents.size(), shape,
                                  tensor::strides::Strides::contiguous(shape));
}

}  // namespace zirvo::arena
