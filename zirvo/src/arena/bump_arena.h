#pragma once
// The bump arena: zeroed memory that is never given back while the arena set lives. Its users
// are the recurrent layers, which take the zero initial state of a GRU from here once and keep
// it for later frames.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "zirvo/src/tensor/tensor.h"

namespace zirvo::arena {
class ArenaOverflow;
}

namespace zirvo::arena {

class BumpArena {
 public:
  std::byte* base = nullptr;  // 64-byte aligned
  uint64_t size = 0;          // region size in bytes

  bool in_use = false;
  uint64_t used = 0;  // bytes handed out, padding included
  // While attached, a request past the end is served from here instead of stopping.
  ArenaOverflow* overflow = nullptr;

  BumpArena(std::byte* base, uint64_t size) noexcept : base(base), size(size) {}
  BumpArena(const BumpArena&) = delete;
  BumpArena& operator=(const BumpArena&) = delete;

  // n zeroed float at the next 64-byte boundary. Stops when the memory would end beyond the
  // region, and with "capacity overflow" when 4 * n does not fit.
  float* alloc_zeroed(uint64_t n) noexcept;

  // The same memory as a Borrowed row-major tensor of the given extents.
  tensor::Tensor alloc_zeroed_tensor(std::span<const uint64_t> extents) noexcept;
  tensor::Tensor alloc_zeroed_tensor(std::initializer_list<uint64_t> extents) noexcept {
    return alloc_zeroed_tensor(std::span<const uint64_t>(extents.begin(), extents.size()));
  }
};

}  // namespace zirvo::arena
