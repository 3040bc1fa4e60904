#pragma once
// The GRU cell: turns the two gate pre-activation rows of one time step into the new hidden
// state, in place. Sigmoid and tanh use one fast single-precision exponential with fixed
// constants (range reduction and degree-5 polynomial), never the C library's.
//
// Results: levels 0 and 1 are bit-identical (one rounding per operation); levels 2 and 3 are
// bit-identical (with fused multiply-adds).

#include <cstdint>
#include <span>

namespace zirvo::layers::gru {

struct GruBiases {
  std::span<const float> bias_ih;
  std::span<const float> bias_hh;
};

// gx, gh: rows of 3 * hidden values (gates r, z, n); h: rows of hidden values, overwritten.
// Rows processed: min(|gx| / 3H, |gh| / 3H, |h| / H). Without biases nothing is added.
void gru_cell(std::span<const float> gx, std::span<const float> gh, const GruBiases* biases,
              std::span<float> h, uint64_t hidden);

void gru_cell_at(uint8_t level, std::span<const float> gx, std::span<const float> gh,
                 const GruBiases* biases, std::span<float> h, uint64_t hidden);

}  // namespace zirvo::layers::gru
