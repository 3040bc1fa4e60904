#pragma once
// The runner interface: what the processing pipeline drives one loaded model through.
//
// A runner is a plain record of one of five kinds, reached through its operation table. The
// table and the kind tag always agree: the pipeline reads the tag to know which process slot
// it may call (the processor drives kinds 0 to 2, the analyzer pair kind 3). A runner, with its
// arenas, history and recurrent states, is used by one thread at a time and allocates nothing
// per frame.

#include <array>
#include <complex>
#include <cstdint>
#include <string_view>
#include <utility>

#include "qormodel/src/container/deserialization.h"
#include "qormodel/src/container/metadata.h"
#include "zirvo/src/tensor/tensor.h"

namespace model_runner {

using qormodel::container::ModelDescription;
using qormodel::metadata::ModelMetadata;

// The tag of a ModelRunner.
enum class RunnerKind : std::uint64_t {
  Enhancement = 0,     // Enhancement and FixedEnhancement models
  TseEnhancement = 1,  // target-speaker enhancement
  Vad = 2,
  Analyzer = 3,
  Enrollment = 4,
};

// The network a runner was built with. Numbered differently from the file's
// qormodel::network::NetworkKind on purpose: the two orders must never be mixed.
enum class RunnerModelKind : std::uint64_t {
  Dfn = 0,
  DfnVad = 1,
  FastEnhancer = 2,
  AudioInsightCrnn = 3,
  ObservabilityUnet = 4,
  TitaNet = 5,
  Passthrough = 6,
};

inline constexpr std::uint64_t kRunnerModelKinds = 7;

// "Dfn", "DfnVad", ... for logs and refusal reasons.
std::string_view name(RunnerModelKind kind) noexcept;
std::string_view name(RunnerKind kind) noexcept;

// The tag plus, for every kind but Passthrough, the owned network record. The record's type
// is known only to the network's own code and to the runners that check the tag first, so it
// is held type-erased with its release operation.
class RunnerModel {
 public:
  RunnerModel() noexcept = default;  // Passthrough, no network
  template <typename Network>
  static RunnerModel own(RunnerModelKind kind, Network* network) noexcept {
    return RunnerModel(kind, network, [](void* p) noexcept { delete static_cast<Network*>(p); });
  }
  RunnerModel(RunnerModel&& other) noexcept
      : kind_(other.kind_), network_(std::exchange(other.network_, nullptr)),
        release_(std::exchange(other.release_, nullptr)) {}
  RunnerModel& operator=(RunnerModel&& other) noexcept;
  RunnerModel(const RunnerModel&) = delete;
  RunnerModel& operator=(const RunnerModel&) = delete;
  ~RunnerModel() { reset(); }

  RunnerModelKind kind() const noexcept { return kind_; }
  // The network record when the tag is `kind`, else null. The caller names the type that
  // belongs to that tag.
  template <typename Network>
  Network* get(RunnerModelKind kind) const noexcept {
    return kind_ == kind ? static_cast<Network*>(network_) : nullptr;
  }
  void* raw() const noexcept { return network_; }
  // Releases the network now; the tag stays.
  void reset() noexcept;

 private:
  RunnerModel(RunnerModelKind kind, void* network, void (*release)(void*) noexcept) noexcept
      : kind_(kind), network_(network), release_(release) {}

  RunnerModelKind kind_ = RunnerModelKind::Passthrough;
  void* network_ = nullptr;
  void (*release_)(void*) noexcept = nullptr;
};

// One complex bin: interleaved (real, imaginary) f32, the layout of std::complex<float>.
using Bin = std::complex<float>;

// An optional f32 as the enhancement runners return it: tag 0 absent, 1 present.
struct OptionalF32 {
  std::uint32_t present = 0;
  float value = 0.0f;
  bool has_value() const noexcept { return present != 0; }
};

// The ten raw values R0 .. R9 of one analysis.
struct AnalyzerScores {
  std::array<float, 10> values{};
};

// The argument of set_embedding: any tensor (any storage kind) and the embedding identifier
// of the model that produced it. The runner stores an owned copy, never the tensor itself.
struct SpeakerEmbedding {
  zirvo::tensor::Tensor tensor;
  std::uint64_t model_identifier = 0;
};

enum class SetEmbeddingTag : std::uint64_t { Unusable = 0, IdentifierMismatch = 1, Stored = 2 };

struct SetEmbeddingResult {
  SetEmbeddingTag tag = SetEmbeddingTag::Unusable;
  std::uint64_t expected = 0;  // IdentifierMismatch: the model's embedding identifier
  std::uint64_t given = 0;     // IdentifierMismatch: the argument's identifier
};

// The stored embedding's elements; data is null when none is stored (count is then 0).
struct EmbeddingView {
  const float* data = nullptr;
  std::uint64_t count = 0;
};

// The operation table of one runner kind, in slot order. Every kind fills model_id, metadata,
// its own process slot, reset and release; only the target-speaker kind fills set_embedding
// and embedding. The slots of other kinds are null.
struct RunnerOps {
  std::string_view (*model_id)(const void* runner) noexcept;
  const ModelMetadata& (*metadata)(const void* runner) noexcept;

  // Enhancement and TseEnhancement: enhances n bins in place; the value is the network's
  // voice-activity output, absent when it has none.
  OptionalF32 (*process_frame)(void* runner, Bin* frame, std::uint64_t n) noexcept;
  // Vad: the speech probability of one frame (read only).
  float (*process_vad)(void* runner, const Bin* frame, std::uint64_t n) noexcept;
  // Analyzer: a buffered spectrogram of `count` bins, F per frame, frame after frame.
  void (*process_analysis)(void* runner, const Bin* data, std::uint64_t count,
                           AnalyzerScores& out) noexcept;
  // Enrollment: the speaker embedding of a whole utterance of `count` bins, owned by the caller.
  // The utterance must hold 1 to N whole frames (N the enrollment frames of the metadata; a
  // shorter trailing part is ignored); outside that the program stops with a message.
  zirvo::tensor::Tensor (*process_enrollment)(void* runner, const Bin* data,
                                              std::uint64_t count) noexcept;

  void (*reset)(void* runner) noexcept;
  SetEmbeddingResult (*set_embedding)(void* runner, const SpeakerEmbedding& embedding) noexcept;
  EmbeddingView (*embedding)(const void* runner) noexcept;

  // Releases the runner record (storage first, then a stored embedding).
  void (*release)(void* runner) noexcept;
};

// A runner kind with its owned runner record and operation table. Move-only; destroying it
// releases the runner. The description it was built from must outlive it.
class ModelRunner {
 public:
  ModelRunner() noexcept = default;
  ModelRunner(RunnerKind kind, void* runner, const RunnerOps* ops) noexcept
      : kind_(kind), runner_(runner), ops_(ops) {}
  ModelRunner(ModelRunner&& other) noexcept
      : kind_(other.kind_), runner_(std::exchange(other.runner_, nullptr)),
        ops_(std::exchange(other.ops_, nullptr)) {}
  ModelRunner& operator=(ModelRunner&& other) noexcept;
  ModelRunner(const ModelRunner&) = delete;
  ModelRunner& operator=(const ModelRunner&) = delete;
  ~ModelRunner() { release(); }

  explicit operator bool() const noexcept { return runner_ != nullptr; }
  RunnerKind kind() const noexcept { return kind_; }
  void* object() const noexcept { return runner_; }
  const RunnerOps* ops() const noexcept { return ops_; }

  // The operations. Calling a slot the kind does not have is a violated invariant of the
  // caller and stops the program.
  std::string_view model_id() const noexcept;
  const ModelMetadata& metadata() const noexcept;
  OptionalF32 process_frame(Bin* frame, std::uint64_t n) noexcept;
  float process_vad(const Bin* frame, std::uint64_t n) noexcept;
  void process_analysis(const Bin* data, std::uint64_t count, AnalyzerScores& out) noexcept;
  zirvo::tensor::Tensor process_enrollment(const Bin* data, std::uint64_t count) noexcept;
  void reset() noexcept;
  SetEmbeddingResult set_embedding(const SpeakerEmbedding& embedding) noexcept;
  EmbeddingView embedding() const noexcept;

  // Releases the runner now (nothing when empty).
  void release() noexcept;

 private:
  RunnerKind kind_ = RunnerKind::Enhancement;
  void* runner_ = nullptr;
  const RunnerOps* ops_ = nullptr;
};

}  // namespace model_runner
