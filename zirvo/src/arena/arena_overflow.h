#pragma once
// Exhaustion reported as a value, for the one pass a runner makes over zeros when it is
// created. While an ArenaOverflow is attached to an arena set, an allocation that does not fit
// its region is served from the system allocator instead of stopping the program, and the
// shortfall is recorded; the pass completes and its caller refuses the model. Every block is
// freed with the ArenaOverflow, so every tensor served from it must be released (and its
// owner destroyed) before that. Never attached on the audio thread.

#include <cstdint>
#include <string_view>
#include <vector>

namespace zirvo::arena {

class ArenaOverflow {
 public:
  ArenaOverflow() = default;
  ArenaOverflow(const ArenaOverflow&) = delete;
  ArenaOverflow& operator=(const ArenaOverflow&) = delete;
  ~ArenaOverflow();

  // True once any arena ran out while attached.
  bool exhausted() const noexcept { return first_ != nullptr; }
  // "bump", "stack" or "heap": the first arena that ran out; empty when none did.
  std::string_view first_arena() const noexcept { return first_ ? first_ : ""; }

  // `bytes` zeroed bytes at a 64-byte boundary for the named arena, recorded as a shortfall.
  // The system running out of memory here stops the program like any other allocation failure.
  void* take(uint64_t bytes, const char* arena) noexcept;

 private:
  std::vector<void*> blocks_;
  const char* first_ = nullptr;
};

}  // namespace zirvo::arena
