#pragma once
// Per-runner storage: the network, the frame history and the arena set over one block.
//
// The block is allocated once per runner from the model's memory plan and subdivided into the
// bump, stack and heap regions (each starting on a 64-byte boundary); every working tensor of
// a forward pass comes from it. The frame history of the per-frame runners keeps the last T
// frames of F bins as two halves (real, then imaginary), each a row of T values per bin,
// oldest first.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "model-runner/src/networks/network.h"
#include "model-runner/src/runner.h"
#include "qormodel/src/container/metadata.h"
#include "zirvo/src/arena/aligned_buffer.h"
#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/tensor.h"

namespace model_runner::model_storage {

using qormodel::metadata::MemoryPlan;

// The largest arena block a model file may ask for; larger plans are refused at creation.
inline constexpr std::uint64_t kMaxArenaBlockBytes = std::uint64_t{1} << 30;
// The largest frame history (in float values) a model file may lead to.
inline constexpr std::uint64_t kMaxHistoryValues = kMaxArenaBlockBytes / 4;

// Why a plan cannot be used: its regions overflow when rounded and added, or the block would
// exceed kMaxArenaBlockBytes. Nothing for a usable plan.
std::optional<std::string_view> check_memory_plan(const MemoryPlan& plan) noexcept;

class ModelStorage {
 public:
  // Block first (so a plan that cannot be met fails before the history), then the history of
  // max(n, 1) zeroed float, then the arena set over the block. Allocation failures stop the
  // program naming the AlignedAllocError kind; a plan that check_memory_plan refuses stops
  // too (the factory never passes one).
  static ModelStorage create(const MemoryPlan& plan, std::uint64_t history_length,
                             RunnerModel model) noexcept;

  ModelStorage(ModelStorage&&) noexcept = default;
  ModelStorage& operator=(ModelStorage&&) = delete;
  ModelStorage(const ModelStorage&) = delete;
  ModelStorage& operator=(const ModelStorage&) = delete;
  ~ModelStorage() = default;

  // Members in reverse release order: the network goes first, then the arena set record,
  // then the history, then the block.
  zirvo::arena::AlignedBuffer block;
  zirvo::arena::AlignedBuffer history;
  std::unique_ptr<zirvo::arena::ArenaSet> arenas;
  RunnerModel model;

  // The history's values (max(n, 1) of them).
  std::span<float> history_values() const noexcept {
    return {history.floats(), static_cast<std::size_t>(history.count())};
  }
  // Borrowed [1, 2, F, T] view of the whole history, strides [2FT, FT, T, 1]. Stops when the
  // history holds fewer than 2FT values.
  zirvo::tensor::Tensor history_view(std::uint64_t bins, std::uint64_t frames) const noexcept;
  // Zeroes every history value; the arenas are not touched.
  void clear_history() noexcept;

 private:
  ModelStorage(zirvo::arena::AlignedBuffer block, zirvo::arena::AlignedBuffer history,
               std::unique_ptr<zirvo::arena::ArenaSet> arenas, RunnerModel model) noexcept
      : block(std::move(block)), history(std::move(history)), arenas(std::move(arenas)),
        model(std::move(model)) {}
};

}  // namespace model_runner::model_storage

namespace model_runner::runners {

// Shifts one frame into the history: in each of the two halves every bin's row of `frames`
// values moves one place towards the start and the new value goes last. The frame must hold
// exactly `bins` bins (the model's F); anything else stops with a message rather than
// corrupting the rows. Also stops with "mid > len" when the history is shorter than
// bins x frames and with "chunk size must be non-zero" when frames is 0. Allocates nothing.
void push_history_frame(std::span<float> history, std::uint64_t bins, std::uint64_t frames,
                        std::span<const Bin> frame) noexcept;

}  // namespace model_runner::runners
