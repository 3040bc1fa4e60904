#pragma once
// The in-use flag every stack and heap operation holds for its duration: finding it already
// set means an operation re-entered an arena that an enclosing one is using.

#include "zirvo/src/base/fatal.h"

namespace zirvo::arena {

inline void check_not_in_use(bool in_use) noexcept { check(!in_use, "arena is already in use"); }

class ArenaUse {
 public:
  explicit ArenaUse(bool& flag) noexcept : flag_(flag) {
    check_not_in_use(flag_);
    flag_ = true;
  }
  ~ArenaUse() { flag_ = false; }
  ArenaUse(const ArenaUse&) = delete;
  ArenaUse& operator=(const ArenaUse&) = delete;

 private:
  bool& flag_;
};

// Bytes from `address` up to the next multiple of 64 (0..63).
inline uint64_t padding_to_64(const void* address) noexcept {
  return (64 - (reinterpret_cast<uintptr_t>(address) & 63)) & 63;
}

}  // namespace zirvo::arena
