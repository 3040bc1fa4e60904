/*
 * Serves requests that did not fit an arena from the system allocator, and keeps every block in a
 * list that the destructor frees.
 */
#include "zirvo/src/arena/arena_overflow.h"

#include <cstdlib>
#include <cstring>

#include "zirvo/src/base/fatal.h"

namespace zirvo::arena {

ArenaOverflow::~ArenaOverflow() {
  for (void* block : blocks_) std::free(block);
}

void* ArenaOverflow::take(uint64_t bytes, const char* arena) noexcept {
  if (first_ == nullptr) first_ = arena;
  // aligned_alloc wants a multiple of the alignment, and never 0 bytes.
  const uint64_t size = bytes == 0 ? 64 : (bytes + 63) & ~uint64_t{63};
  // For the top 63 values of bytes the rounding wraps to 0, which shows here as a size below the
  // request.
  if (size < bytes) fatal("capacity overflow");
  void* block = std::aligned_alloc(64, size);
  if (block == nullptr) fatal("aligned allocation failed: OutOfMemory");
  std::memset(block, 0, size);
  blocks_.push_back(block);
  return block;
}

}  // namespace zirvo::arena
