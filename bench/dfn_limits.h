#pragma once
// Benchmarks only: what one hop of the Dfn network reads and computes, and the machine's limits
// for both, measured in the same conditions as the hop (hot, or after other memory traffic).

#include <cstddef>
#include <vector>

#include "qormodel/src/container/deserialization.h"

namespace qor_bench {

// Other memory traffic between two hops, as an audio application's own work would cause.
constexpr std::size_t kTrafficBytes = 64u << 20;

struct Cost {
  double bytes = 0.0;  // weights, biases and statistics read once per hop
  double macs = 0.0;   // multiply-adds of the weight products
};

Cost network_cost(const qormodel::network::DeepFilterNetParams& p);

// Sum of a buffer read as four sequential streams with eight independent accumulators.
float stream_read(const float* p, std::size_t n);

// Multiply-adds per second of the widest fused kernel; 0 without FMA.
double fma_rate();

// Reads and writes one float per cache line over `buffer`.
void other_traffic(std::vector<float>& buffer);

// The fastest read of a buffer of `bytes` the machine offers: the mean seconds of one read by
// each of several readers (the C library's memchr, one stream, four and eight independent
// AVX2 streams), right after another read of the same buffer (hot) or after `traffic` between
// reads (cold) when it is given, and the fastest kept with its reader's name.
struct ReadLimit {
  double seconds = 0.0;
  const char* name = nullptr;
};
ReadLimit read_limit(double bytes, std::vector<float>* traffic, int reads);

// read_limit's seconds alone.
double read_seconds(double bytes, std::vector<float>* traffic, int reads);

struct AlignedFloats {
  explicit AlignedFloats(std::size_t n);
  ~AlignedFloats();
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;
  float* data;
  std::size_t size;
};

}  // namespace qor_bench
