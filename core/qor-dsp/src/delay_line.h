#pragma once
// Fixed delay of a signal by D samples, so that unprocessed audio stays time-aligned with
// processed audio. One ring whose prefill is the delay: every call pushes its samples and pops
// the same number back, which are the input D samples earlier.

#include <cstddef>
#include <span>

#include "core/qor-dsp/src/local_ring_buffer.h"

namespace qor_dsp::processors::delay {

class DelayLine {
 public:
  // No storage until resize: process() stops until the line is sized.
  DelayLine() = default;

  // Capacity must exceed the delay and leave room for the longest block pushed at once:
  // capacity >= delay + longest block. Allocates: initialisation only.
  void resize(std::size_t capacity, std::size_t delay) { ring_.resize(capacity, delay); }

  // Delays `samples` in place. Never allocates.
  void process(std::span<float> samples) noexcept;

  // Back to D zeros, as after resize.
  void clear() noexcept { ring_.clear(); }

  std::size_t delay() const noexcept { return ring_.prefill(); }
  std::size_t capacity() const noexcept { return ring_.capacity(); }
  const ringbuffer::local::LocalRingBuffer<float>& ring() const noexcept { return ring_; }

 private:
  ringbuffer::local::LocalRingBuffer<float> ring_;
};

}  // namespace qor_dsp::processors::delay
