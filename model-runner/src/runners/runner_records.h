#pragma once
// The five runner kinds. Each record borrows the description it was built from (the creator
// keeps it alive), owns its storage (which owns the network) and holds the sizes the factory
// derived (F bins, T frames). The kinds that run a network are templates over its row class,
// so the factory can only build a kind over a network whose row serves it, and the per-frame
// call into the network is a direct one.

#include <cstdint>
#include <optional>
#include <span>

#include "model-runner/src/model_storage.h"
#include "model-runner/src/networks/network.h"
#include "model-runner/src/runner.h"
#include "zirvo/src/tensor/tensor.h"

namespace model_runner::runners {

using model_storage::ModelStorage;
using networks::EnhancedFrame;
using zirvo::tensor::Tensor;

// What every kind shares: the description behind model_id and metadata, and its storage.
class StoredRunner : public Runner {
 public:
  explicit StoredRunner(const ModelDescription& model) noexcept : model(&model) {}

  std::string_view model_id() const noexcept final { return model->identifier; }
  const ModelMetadata& metadata() const noexcept final { return model->metadata; }
  virtual ModelStorage& stored() noexcept = 0;

  const ModelDescription* model;
};

// The storage of any runner kind built by the factory; stops for an empty runner or one that
// keeps no storage.
ModelStorage& storage_of(const ModelRunner& runner) noexcept;

// Writes the enhanced frame back through the output's own strides, takes the voice-activity
// value, and releases the vad tensor, then the spectrum.
OptionalF32 finish_frame(EnhancedFrame& out, Bin* frame, std::uint64_t n) noexcept;

// An Enhancement or FixedEnhancement model without a network: every frame is handed back
// untouched and the history is never written.
class PassthroughRunner final : public StoredRunner {
 public:
  PassthroughRunner(const ModelDescription& m, ModelStorage s, std::uint64_t f,
                    std::uint64_t t) noexcept
      : StoredRunner(m), storage(std::move(s)), bins(f), frames(t) {}

  OptionalF32 process_frame(Bin*, std::uint64_t) noexcept override { return {}; }
  void reset() noexcept override { storage.clear_history(); }
  ModelStorage& stored() noexcept override { return storage; }

  ModelStorage storage;
  std::uint64_t bins;    // F
  std::uint64_t frames;  // T
};

// What the per-frame kinds share: the frame history of T frames of F bins that every process
// call shifts one frame into before the network's pass, and a reset that zeroes the history
// and the network's kept states.
template <typename Net>
class HistoryRunner : public StoredRunner {
 public:
  HistoryRunner(const ModelDescription& m, ModelStorage s, std::uint64_t f, std::uint64_t t,
                Net& net) noexcept
      : StoredRunner(m), storage(std::move(s)), bins(f), frames(t), network(&net) {}

  void reset() noexcept final {
    storage.clear_history();
    network->reset_state();
  }
  ModelStorage& stored() noexcept final { return storage; }

  ModelStorage storage;
  std::uint64_t bins;    // F
  std::uint64_t frames;  // T
  Net* network;          // owned by the storage

 protected:
  // Shifts the frame into the history and returns the view the network reads.
  Tensor push(const Bin* frame, std::uint64_t n) noexcept {
    push_history_frame(storage.history_values(), bins, frames, {frame, n});
    return storage.history_view(bins, frames);
  }
};

template <typename Net>
class EnhancementRunner final : public HistoryRunner<Net> {
 public:
  using HistoryRunner<Net>::HistoryRunner;

  OptionalF32 process_frame(Bin* frame, std::uint64_t n) noexcept override {
    const Tensor history = this->push(frame, n);
    EnhancedFrame out = this->network->enhance(*this->storage.arenas, history, nullptr);
    return finish_frame(out, frame, n);
  }
};

template <typename Net>
class VadRunner final : public HistoryRunner<Net> {
 public:
  using HistoryRunner<Net>::HistoryRunner;

  float process_vad(const Bin* frame, std::uint64_t n) noexcept override {
    const Tensor history = this->push(frame, n);
    return this->network->detect(*this->storage.arenas, history);
  }
};

// Stores an owned copy of `e` in `slot` when the model is a target-speaker one with its
// identifier and the tensor is [1, d] for the network's d > 0; the result says which.
SetEmbeddingResult store_embedding(const ModelDescription& model, std::uint64_t d,
                                   const SpeakerEmbedding& e, std::optional<Tensor>& slot) noexcept;

// The stored embedding of a target-speaker runner. A base listed before the history, so that
// the storage is released first, then the embedding.
struct SpeakerSlot {
  std::optional<Tensor> speaker_embedding;
};

template <typename Net>
class TseEnhancementRunner final : public SpeakerSlot, public HistoryRunner<Net> {
 public:
  using HistoryRunner<Net>::HistoryRunner;

  OptionalF32 process_frame(Bin* frame, std::uint64_t n) noexcept override {
    std::optional<Tensor> speaker;
    if (speaker_embedding.has_value()) speaker = speaker_embedding->view();
    const Tensor history = this->push(frame, n);
    EnhancedFrame out = this->network->enhance(*this->storage.arenas, history,
                                               speaker.has_value() ? &*speaker : nullptr);
    return finish_frame(out, frame, n);
  }
  SetEmbeddingResult set_embedding(const SpeakerEmbedding& e) noexcept override {
    return store_embedding(*this->model, this->network->embedding_size(), e, speaker_embedding);
  }
  EmbeddingView embedding() const noexcept override {
    if (!speaker_embedding.has_value()) return {};
    return {speaker_embedding->data, speaker_embedding->len};
  }
};

template <typename Net>
class AnalyzerRunner final : public StoredRunner {
 public:
  AnalyzerRunner(const ModelDescription& m, ModelStorage s, std::uint64_t f, std::uint64_t min_t,
                 std::uint64_t max_t, Net& net) noexcept
      : StoredRunner(m), storage(std::move(s)), bins(f), min_frames(min_t), max_frames(max_t),
        network(&net) {}

  void process_analysis(const Bin* data, std::uint64_t count,
                        AnalyzerScores& out) noexcept override {
    network->analyze(storage, bins, data, count, out);
  }
  // The buffered spectrogram is refilled by every process call; only kept states go.
  void reset() noexcept override { network->reset_state(); }
  ModelStorage& stored() noexcept override { return storage; }

  ModelStorage storage;
  std::uint64_t bins;
  std::uint64_t min_frames;
  std::uint64_t max_frames;  // T
  Net* network;              // owned by the storage
};

template <typename Net>
class EnrollmentRunner final : public StoredRunner {
 public:
  EnrollmentRunner(const ModelDescription& m, ModelStorage s, std::uint64_t f,
                   std::uint64_t second_value, std::uint64_t t, std::uint64_t third_value,
                   Net& net) noexcept
      : StoredRunner(m), storage(std::move(s)), bins(f), second(second_value), frames(t),
        third(third_value), network(&net) {}

  Tensor process_enrollment(const Bin* data, std::uint64_t count) noexcept override {
    return network->enroll(storage, bins, data, count);
  }
  void reset() noexcept override {}  // the network keeps no state
  ModelStorage& stored() noexcept override { return storage; }

  ModelStorage storage;
  std::uint64_t bins;
  std::uint64_t second;  // the Enrollment metadata's second integer, kept and not read
  std::uint64_t frames;  // T, the enrollment frames
  std::uint64_t third;   // its third integer, kept and not read
  Net* network;          // owned by the storage
};

}  // namespace model_runner::runners
