#pragma once
// The records of the five runner kinds and their operation tables.

#include <cstdint>
#include <optional>

#include "model-runner/src/model_storage.h"
#include "model-runner/src/runner.h"
#include "zirvo/src/tensor/tensor.h"

namespace model_runner::runners {

using model_storage::ModelStorage;

// Every record borrows the description it was built from (the creator keeps it alive) and
// owns its storage; the sizes are those of the dispatch table.
struct EnhancementRunner {
  const ModelDescription* model;
  ModelStorage storage;
  std::uint64_t bins;    // F
  std::uint64_t frames;  // T
};

struct TseEnhancementRunner {
  // Declared last-released: the storage goes first, then the stored embedding.
  std::optional<zirvo::tensor::Tensor> embedding;
  const ModelDescription* model;
  ModelStorage storage;
  std::uint64_t bins;
  std::uint64_t frames;
};

struct VadRunner {
  const ModelDescription* model;
  ModelStorage storage;
  std::uint64_t bins;
  std::uint64_t frames;
};

struct AnalyzerRunner {
  const ModelDescription* model;
  ModelStorage storage;
  std::uint64_t bins;
  std::uint64_t min_frames;
  std::uint64_t max_frames;  // T
};

struct EnrollmentRunner {
  const ModelDescription* model;
  ModelStorage storage;
  std::uint64_t bins;
  std::uint64_t second;  // the Enrollment metadata's second integer, kept and not read
  std::uint64_t frames;  // T, the enrollment frames
  std::uint64_t third;   // its third integer, kept and not read
};

// The storage of any runner kind (the record behind the runner's tag).
ModelStorage& storage_of(const ModelRunner& runner) noexcept;

// The operation tables, one per kind.
extern const RunnerOps kEnhancementOps;
extern const RunnerOps kTseEnhancementOps;
extern const RunnerOps kVadOps;
extern const RunnerOps kAnalyzerOps;
extern const RunnerOps kEnrollmentOps;

}  // namespace model_runner::runners
