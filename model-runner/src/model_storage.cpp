#include "model-runner/src/model_storage.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"

namespace model_runner::model_storage {

using zirvo::arena::AlignedBuffer;
using zirvo::arena::ArenaLayout;
using zirvo::arena::ArenaSet;

std::optional<std::string_view> check_memory_plan(const MemoryPlan& plan) noexcept {
  const auto layout = ArenaLayout::of(plan.bump_size, plan.stack_size, plan.heap_size);
  if (!layout) return "memory plan regions overflow when rounded and added";
  if (layout->block_size > kMaxArenaBlockBytes) return "memory plan asks for more than 1 GiB";
  return std::nullopt;
}

ModelStorage ModelStorage::create(const MemoryPlan& plan, std::uint64_t history_length,
                                  RunnerModel model) noexcept {
  const auto layout = ArenaLayout::of(plan.bump_size, plan.stack_size, plan.heap_size);
  zirvo::check(layout.has_value(), "arena block too small for its regions");
  AlignedBuffer block = AlignedBuffer::create_or_stop(layout->block_size, 1);
  AlignedBuffer history = AlignedBuffer::create_or_stop(history_length, 4);
  auto arenas = std::make_unique<ArenaSet>(block.bytes(), block.size_bytes(), plan.bump_size,
                                           plan.stack_size, plan.heap_size);
  return ModelStorage(std::move(block), std::move(history), std::move(arenas), std::move(model));
}

zirvo::tensor::Tensor ModelStorage::history_view(std::uint64_t bins,
                                                 std::uint64_t frames) const noexcept {
  const std::uint64_t per_half = zirvo::mul_or_stop(bins, frames);
  const std::uint64_t total = zirvo::mul_or_stop(per_half, 2);
  zirvo::check(total <= history.count(), "history view larger than the history");
  return zirvo::tensor::Tensor::borrowed_contiguous(history.floats(), {1, 2, bins, frames});
}

void ModelStorage::clear_history() noexcept {
  std::memset(history.floats(), 0, history.count() * sizeof(float));
}

}  // namespace model_runner::model_storage

namespace model_runner::runners {

namespace {
// One half: every row k < rows of `frames` values at start + k * frames drops its oldest value
// and takes `part(frame[k])` last. The rows lie end to end, so one move of the whole half by
// one element shifts every row at once (a row's last slot takes the next row's oldest value,
// which the new value then replaces): one call instead of one short move per bin.
template <typename Part>
void shift_half(float* start, std::uint64_t rows, std::uint64_t frames, std::span<const Bin> frame,
                Part part) noexcept {
  if (rows == 0) return;
  std::memmove(start, start + 1, (rows * frames - 1) * sizeof(float));
  for (std::uint64_t k = 0; k < rows; ++k) start[k * frames + frames - 1] = part(frame[k]);
}
}  // namespace

void push_history_frame(std::span<float> history, std::uint64_t bins, std::uint64_t frames,
                        std::span<const Bin> frame) noexcept {
  if (frame.size() != bins) {
    zirvo::fatal_format("history frame has %zu bins, the model takes %" PRIu64, frame.size(), bins);
  }
  const std::uint64_t n = frame.size();
  const auto mid = zirvo::checked_mul<std::uint64_t>(frames, n);
  const std::uint64_t len = history.size();
  if (!mid || *mid > len) zirvo::fatal("mid > len");
  if (frames == 0) zirvo::fatal("chunk size must be non-zero");
  float* data = history.data();
  // n rows in each half: the real half is exactly n rows long; the imaginary half holds at
  // least as many only when len >= 2 * mid, otherwise only its whole rows are shifted.
  const std::uint64_t real_rows = std::min(n, *mid / frames);
  const std::uint64_t imag_rows = std::min(n, (len - *mid) / frames);
  shift_half(data, real_rows, frames, frame, [](const Bin& b) { return b.real(); });
  shift_half(data + *mid, imag_rows, frames, frame, [](const Bin& b) { return b.imag(); });
}

}  // namespace model_runner::runners
