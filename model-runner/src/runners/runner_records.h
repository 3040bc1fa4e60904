#pragma once
// The five runner kinds. Each record borrows the description it was built from (the creator
// keeps it alive), owns its storage (which owns the network) and holds the sizes the factory
// derived (F bins, T frames). The kinds that run a network are templates over its row class
// that require the work of their kind (networks::Enhances, Detects, ...), so a kind made over
// a network that lacks it fails to compile, and the per-frame call into the network is a
// direct one. Each kind also runs its own creation-time pass over zeros (trial_pass.h).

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

// What the factory's runners offer besides their role: their storage, and one forward pass of
// their network over an input of zeros with its outputs released (nothing for a runner
// without a network), which the creation-time pass runs on a fresh runner.
class Stored {
 public:
  virtual ModelStorage& stored() noexcept = 0;
  virtual void forward_zeros() noexcept = 0;

 protected:
  ~Stored() = default;
};

// What every kind shares: the description behind model_id and metadata, and its storage.
template <typename Role>
class StoredRunner : public Role, public Stored {
 public:
  explicit StoredRunner(const ModelDescription& model) noexcept : model(&model) {}

  std::string_view model_id() const noexcept final { return model->identifier; }
  const ModelMetadata& metadata() const noexcept final { return model->metadata; }

  const ModelDescription* model;
};

// The storage side of any runner built by the factory; stops for an empty runner or one that
// keeps no storage.
Stored& stored_of(const ModelRunner& runner) noexcept;
inline ModelStorage& storage_of(const ModelRunner& runner) noexcept {
  return stored_of(runner).stored();
}

// Zeroed bins for the analysis and enrollment passes over zeros. calloc hands out untouched
// zero pages, so a long buffered input costs address space rather than memory.
class ZeroBins {
 public:
  explicit ZeroBins(std::uint64_t count) noexcept;
  ~ZeroBins();
  ZeroBins(const ZeroBins&) = delete;
  ZeroBins& operator=(const ZeroBins&) = delete;
  const Bin* data() const noexcept { return data_; }

 private:
  Bin* data_;
};

// Writes the enhanced frame back through the output's own strides, takes the voice-activity
// value, and releases the vad tensor, then the spectrum.
OptionalF32 finish_frame(EnhancedFrame& out, Bin* frame, std::uint64_t n) noexcept;

// An Enhancement or FixedEnhancement model without a network: every frame is handed back
// untouched and the history is never written.
class PassthroughRunner final : public StoredRunner<EnhancementRole> {
 public:
  PassthroughRunner(const ModelDescription& m, ModelStorage s, std::uint64_t f,
                    std::uint64_t t) noexcept
      : StoredRunner(m), storage(std::move(s)), bins(f), frames(t) {}

  OptionalF32 process_frame(Bin*, std::uint64_t) noexcept override { return {}; }
  void reset() noexcept override { storage.clear_history(); }
  ModelStorage& stored() noexcept override { return storage; }
  void forward_zeros() noexcept override {}  // nothing runs per frame

  ModelStorage storage;
  std::uint64_t bins;    // F
  std::uint64_t frames;  // T
};

// What the per-frame kinds share: the frame history of T frames of F bins that every process
// call shifts one frame into before the network's pass, and a reset that zeroes the history
// and the network's kept states.
template <typename Net, typename Role>
requires networks::Resettable<Net>
class HistoryRunner : public StoredRunner<Role> {
 public:
  HistoryRunner(const ModelDescription& m, ModelStorage s, std::uint64_t f, std::uint64_t t,
                Net& net) noexcept
      : StoredRunner<Role>(m), storage(std::move(s)), bins(f), frames(t), network(&net) {}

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
  // The history is zero on a fresh runner: the view over it is the input of zeros.
  Tensor zero_history() const noexcept { return storage.history_view(bins, frames); }
};

// Releases an enhancement pass's outputs: the vad tensor first, then the spectrum.
void release_frame(EnhancedFrame& out) noexcept;

template <networks::Enhances Net>
class EnhancementRunner final : public HistoryRunner<Net, EnhancementRole> {
 public:
  using HistoryRunner<Net, EnhancementRole>::HistoryRunner;

  OptionalF32 process_frame(Bin* frame, std::uint64_t n) noexcept override {
    const Tensor history = this->push(frame, n);
    EnhancedFrame out = this->network->enhance(*this->storage.arenas, history, nullptr);
    return finish_frame(out, frame, n);
  }
  void forward_zeros() noexcept override {
    const Tensor history = this->zero_history();
    EnhancedFrame out = this->network->enhance(*this->storage.arenas, history, nullptr);
    release_frame(out);
  }
};

template <networks::Detects Net>
class VadRunner final : public HistoryRunner<Net, VadRole> {
 public:
  using HistoryRunner<Net, VadRole>::HistoryRunner;

  float process_vad(const Bin* frame, std::uint64_t n) noexcept override {
    const Tensor history = this->push(frame, n);
    return this->network->detect(*this->storage.arenas, history);
  }
  void forward_zeros() noexcept override {
    const Tensor history = this->zero_history();
    (void)this->network->detect(*this->storage.arenas, history);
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

template <networks::EnhancesForSpeaker Net>
class TseEnhancementRunner final : public SpeakerSlot,
                                   public HistoryRunner<Net, TseEnhancementRole> {
 public:
  using HistoryRunner<Net, TseEnhancementRole>::HistoryRunner;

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
  // The network runs its conditioning too, as it will once an embedding is set, so the pass
  // takes the larger of the two footprints.
  void forward_zeros() noexcept override {
    std::optional<Tensor> speaker;
    const std::uint64_t d = this->network->embedding_size();
    if (d != 0) speaker = Tensor::zeros({1, d});
    const Tensor history = this->zero_history();
    EnhancedFrame out = this->network->enhance(*this->storage.arenas, history,
                                               speaker.has_value() ? &*speaker : nullptr);
    release_frame(out);
  }
};

template <networks::Analyses Net>
class AnalyzerRunner final : public StoredRunner<AnalyzerRole> {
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
  // A whole buffer of the maximum frames (within the history cap, checked at dispatch).
  void forward_zeros() noexcept override {
    const ZeroBins input(bins * max_frames);
    AnalyzerScores scores;
    network->analyze(storage, bins, input.data(), bins * max_frames, scores);
  }

  ModelStorage storage;
  std::uint64_t bins;
  std::uint64_t min_frames;
  std::uint64_t max_frames;  // T
  Net* network;              // owned by the storage
};

template <networks::Enrolls Net>
class EnrollmentRunner final : public StoredRunner<EnrollmentRole> {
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
  // An utterance of the whole enrollment frames.
  void forward_zeros() noexcept override {
    const ZeroBins input(bins * frames);
    Tensor embedding = network->enroll(storage, bins, input.data(), bins * frames);
    embedding.release();
  }

  ModelStorage storage;
  std::uint64_t bins;
  std::uint64_t second;  // the Enrollment metadata's second integer, kept and not read
  std::uint64_t frames;  // T, the enrollment frames
  std::uint64_t third;   // its third integer, kept and not read
  Net* network;          // owned by the storage
};

}  // namespace model_runner::runners
