#include "core/qor-processor/src/block_adapter.h"

#include <new>
#include <stdexcept>
#include <numeric>
#include <optional>
#include <utility>

#include "zirvo/src/base/checked.h"

namespace qor_processor::block_adapter {

std::size_t block_latency(std::size_t block_size, std::size_t hop, bool variable) noexcept {
  if (variable) return hop - 1;
  // After k blocks the input ring holds (k * B) mod H samples short of a hop; over
  // k = 1 ... H/g - 1 those residues are exactly the multiples of g = gcd(B, H) below H, so
  // the largest is H - g (0 when H divides B).
  return hop - std::gcd(block_size, hop);
}

std::optional<ConfigureError> BlockAdapter::configure(
    qor_dsp::ringbuffer::local::LocalRingBuffer<float>& input_ring, std::size_t block_size,
    std::size_t hop, bool variable) {
  if (block_size == 0) return ConfigureError::ZeroBlockSize;
  if (hop == 0) return ConfigureError::ZeroHop;
  const std::size_t latency = block_latency(block_size, hop, variable);
  const std::optional<std::size_t> capacity = zirvo::checked_add(block_size, latency);
  if (!capacity.has_value()) return ConfigureError::BlockTooLarge;

  std::vector<float> hop_buffer;
  try {
    hop_buffer.assign(hop, 0.0f);
  } catch (const std::bad_alloc&) {
    return ConfigureError::BlockTooLarge;
  } catch (const std::length_error&) {
    return ConfigureError::BlockTooLarge;
  }
  // Resize the ring last: once it succeeds nothing else can fail.
  if (!input_ring.try_resize(*capacity, 0)) return ConfigureError::BlockTooLarge;

  hop_buffer_ = std::move(hop_buffer);
  block_size_ = block_size;
  hop_ = hop;
  latency_ = latency;
  variable_ = variable;
  return std::nullopt;
}

}  // namespace qor_processor::block_adapter
