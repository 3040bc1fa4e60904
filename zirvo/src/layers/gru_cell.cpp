/*
 * Validates the buffers of a GRU cell, works out how many whole rows they all hold, and passes raw
 * pointers to the vector kernel of the current or a given level.
 */
#include "zirvo/src/layers/gru_cell.h"

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/tensor/kernels/kernel_table.h"

namespace zirvo::layers::gru {

namespace {

void run(const kernels::KernelTable& table, std::span<const float> gx, std::span<const float> gh,
         const GruBiases* biases, std::span<float> h, uint64_t hidden) {
  if (hidden == 0) fatal("attempt to divide by zero");
  // Keeps 3 * hidden from wrapping: it is at most 3 * 2^60, which is below 2^64.
  if (hidden > (uint64_t{1} << 60)) fatal("GRU hidden size out of range");
  const uint64_t gates = 3 * hidden;
  // The shortest buffer decides: hidden 4 with 24 values in gx and gh and 4 in h gives 2, 2 and
  // then 1 row.
  uint64_t rows = gx.size() / gates;
  if (gh.size() / gates < rows) rows = gh.size() / gates;
  if (h.size() / hidden < rows) rows = h.size() / hidden;
  const float* bih = nullptr;
  const float* bhh = nullptr;
  if (biases != nullptr) {
    if (biases->bias_ih.size() < gates || biases->bias_hh.size() < gates) {
      fatal("index out of range: GRU bias shorter than three gates");
    }
    bih = biases->bias_ih.data();
    bhh = biases->bias_hh.data();
  }
  if (rows == 0) return;
  table.gru_rows(gx.data(), gh.data(), bih, bhh, h.data(), hidden, rows);
}

}  // namespace

void gru_cell(std::span<const float> gx, std::span<const float> gh, const GruBiases* biases,
              std::span<float> h, uint64_t hidden) {
  run(kernels::current_table(), gx, gh, biases, h, hidden);
}

void gru_cell_at(uint8_t level, std::span<const float> gx, std::span<const float> gh,
                 const GruBiases* biases, std::span<float> h, uint64_t hidden) {
  run(kernels::table_for_level(level), gx, gh, biases, h, hidden);
}

}  // namespace zirvo::layers::gru
