#pragma once
// Adapter from the caller's blocks to the model's hops.
//
// The caller hands blocks of the size it chose at initialisation (or any length up to it with
// variable blocks); the model consumes hops of H samples. Blocks go into an input ring, whole
// hops come out of it into the adapter's hop buffer, are processed in place and go into an
// output ring prefilled with the adapter's latency L, from which each block is answered at
// once. L is the largest number of samples that can be left in the input ring, short of a whole
// hop, after any block, so the output ring always holds a whole block when one is asked for.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/qor-dsp/src/local_ring_buffer.h"

namespace qor_processor::block_adapter {

enum class ConfigureError {
  ZeroBlockSize,
  ZeroHop,
  // The block size is too large for the input ring to be allocated.
  BlockTooLarge,
};

// Buffering latency in samples for blocks of `block_size` (at most that with `variable`) and
// hops of `hop` samples: H - 1 for variable blocks, H - gcd(B, H) for fixed ones. Both sizes
// must be at least 1.
std::size_t block_latency(std::size_t block_size, std::size_t hop, bool variable) noexcept;

class BlockAdapter {
 public:
  // Empty: no hop buffer, all sizes 0, fixed blocks.
  BlockAdapter() = default;

  // Fixes block size, hop and flag, replaces the hop buffer by H zeros, computes the latency
  // and resizes `input_ring` to B + L with no prefill. On failure nothing changes, the ring
  // included. Allocates: initialisation only.
  std::optional<ConfigureError> configure(
      qor_dsp::ringbuffer::local::LocalRingBuffer<float>& input_ring, std::size_t block_size,
      std::size_t hop, bool variable);

  // The scratch buffer each hop is popped into and processed in place.
  std::span<float> hop_buffer() noexcept { return hop_buffer_; }
  std::span<const float> hop_buffer() const noexcept { return hop_buffer_; }

  std::size_t block_size() const noexcept { return block_size_; }
  std::size_t hop() const noexcept { return hop_; }
  std::size_t latency() const noexcept { return latency_; }
  bool variable() const noexcept { return variable_; }

 private:
  std::vector<float> hop_buffer_;
  std::size_t block_size_ = 0;
  std::size_t hop_ = 0;
  std::size_t latency_ = 0;
  bool variable_ = false;
};

}  // namespace qor_processor::block_adapter
