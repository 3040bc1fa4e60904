#pragma once
// The record shared by a processor core (audio thread) and its context handles (any thread):
// audio delay, enhancement level, bypass and the reset request.
//
// Every field is one std::atomic with relaxed access: a context's write is picked up at the
// start of the next processing call, and no ordering between fields is promised (one call may
// see a new level with an old bypass flag). The core holds one reference and every context one
// more (std::shared_ptr), so a context keeps the record alive after the core is destroyed.

#include <atomic>
#include <cstddef>

namespace qor_processor {

struct ProcessorShared {
  ProcessorShared(size_t initial_delay, float initial_level) noexcept
      : audio_delay(initial_delay), enhancement_level(initial_level) {}

  std::atomic<size_t> audio_delay;       // samples
  std::atomic<float> enhancement_level;  // 0 ... 1
  std::atomic<bool> reset_requested{false};
  std::atomic<bool> bypass{false};

  // Reads and clears the reset request in one step, so a request made while the audio thread
  // handles the previous one is not lost.
  bool take_reset_request() noexcept {
    return reset_requested.exchange(false, std::memory_order_relaxed);
  }
};

static_assert(std::atomic<size_t>::is_always_lock_free && std::atomic<float>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "shared fields must be lock-free: the audio thread never locks");

}  // namespace qor_processor
