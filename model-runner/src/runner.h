#pragma once
// The runner interface: what the processing pipeline drives one loaded model through.
//
// A runner is an object of one of five kinds behind the `Runner` interface. The object and the
// kind tag always agree: the pipeline reads the tag to know which process operation it may
// call (the processor drives kinds 0 to 2, the analyzer pair kind 3). A runner, with its
// arenas, history and recurrent states, is used by one thread at a time and allocates nothing
// per frame.

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "qormodel/src/container/deserialization.h"
#include "qormodel/src/container/metadata.h"
#include "zirvo/src/base/fatal.h"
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

// "Dfn", "DfnVad", ... for logs and refusal reasons (the network rows hold the names).
std::string_view name(RunnerModelKind kind) noexcept;
std::string_view name(RunnerKind kind) noexcept;

// One complex bin: interleaved (real, imaginary) float, the layout of std::complex<float>.
using Bin = std::complex<float>;

// An optional float as the enhancement runners return it: tag 0 absent, 1 present.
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

// The operations of a runner, in the order of the runner interface. Every kind provides
// model_id, metadata, its own process operation and reset; only the target-speaker kind
// provides set_embedding and embedding. An operation the kind does not provide stops the
// program: the pipeline reads the kind first, so calling one is its own fault. Destroying the
// runner releases it (storage first, then a stored embedding).
class Runner {
 public:
  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  virtual ~Runner() = default;

  virtual std::string_view model_id() const noexcept;
  virtual const ModelMetadata& metadata() const noexcept;

  // Enhancement and TseEnhancement: enhances n bins in place; the value is the network's
  // voice-activity output, absent when it has none.
  virtual OptionalF32 process_frame(Bin* frame, std::uint64_t n) noexcept;
  // Vad: the speech probability of one frame (read only).
  virtual float process_vad(const Bin* frame, std::uint64_t n) noexcept;
  // Analyzer: a buffered spectrogram of `count` bins, F per frame, frame after frame.
  virtual void process_analysis(const Bin* data, std::uint64_t count, AnalyzerScores& out) noexcept;
  // Enrollment: the speaker embedding of a whole utterance of `count` bins, owned by the
  // caller. The utterance must hold 1 to N whole frames (N the enrollment frames of the
  // metadata; a shorter trailing part is ignored); outside that the program stops with a
  // message.
  virtual zirvo::tensor::Tensor process_enrollment(const Bin* data, std::uint64_t count) noexcept;

  virtual void reset() noexcept = 0;
  virtual SetEmbeddingResult set_embedding(const SpeakerEmbedding& embedding) noexcept;
  virtual EmbeddingView embedding() const noexcept;
};

// A runner kind with its owned runner. Move-only; destroying it releases the runner. The
// description it was built from must outlive it.
class ModelRunner {
 public:
  ModelRunner() noexcept = default;
  ModelRunner(RunnerKind kind, std::unique_ptr<Runner> runner) noexcept
      : kind_(kind), runner_(std::move(runner)) {}
  ModelRunner(ModelRunner&&) noexcept = default;
  ModelRunner& operator=(ModelRunner&&) noexcept = default;

  explicit operator bool() const noexcept { return runner_ != nullptr; }
  RunnerKind kind() const noexcept { return kind_; }
  Runner* get() const noexcept { return runner_.get(); }

  // The operations. Calling one on an empty runner, or one the kind does not have, is a
  // violated invariant of the caller and stops the program.
  std::string_view model_id() const noexcept { return need().model_id(); }
  const ModelMetadata& metadata() const noexcept { return need().metadata(); }
  OptionalF32 process_frame(Bin* frame, std::uint64_t n) noexcept {
    return need().process_frame(frame, n);
  }
  float process_vad(const Bin* frame, std::uint64_t n) noexcept {
    return need().process_vad(frame, n);
  }
  void process_analysis(const Bin* data, std::uint64_t count, AnalyzerScores& out) noexcept {
    need().process_analysis(data, count, out);
  }
  zirvo::tensor::Tensor process_enrollment(const Bin* data, std::uint64_t count) noexcept {
    return need().process_enrollment(data, count);
  }
  void reset() noexcept { need().reset(); }
  SetEmbeddingResult set_embedding(const SpeakerEmbedding& embedding) noexcept {
    return need().set_embedding(embedding);
  }
  EmbeddingView embedding() const noexcept { return need().embedding(); }

  // Releases the runner now (nothing when empty).
  void release() noexcept { runner_.reset(); }

 private:
  Runner& need() const noexcept {
    zirvo::check(runner_ != nullptr, "runner operation called on an empty runner");
    return *runner_;
  }

  RunnerKind kind_ = RunnerKind::Enhancement;
  std::unique_ptr<Runner> runner_;
};

}  // namespace model_runner
