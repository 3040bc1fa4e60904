#pragma once
// The runner interface: what the processing pipeline drives one loaded model through.
//
// A runner is an object of one of five kinds, each behind its own role interface that derives
// from `Runner`. The kind tag is which role a `ModelRunner` holds, so the two always agree:
// the pipeline reads the tag to know which process operation it may call (the processor
// drives kinds 0 to 2, the analyzer pair kind 3). A runner, with its
// arenas, history and recurrent states, is used by one thread at a time and allocates nothing
// per frame.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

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

// What every runner kind provides, in the order of the runner interface: model_id, metadata
// and reset. Each kind's own operations are in its role interface below, so a runner object
// has exactly the operations of its kind. Destroying a runner releases it (storage first,
// then a stored embedding).
class Runner {
 public:
  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  virtual ~Runner() = default;

  virtual std::string_view model_id() const noexcept = 0;
  virtual const ModelMetadata& metadata() const noexcept = 0;
  virtual void reset() noexcept = 0;
};

// Enhancement: enhances n bins in place; the value is the network's voice-activity output,
// absent when it has none.
class EnhancementRole : public Runner {
 public:
  static constexpr RunnerKind kKind = RunnerKind::Enhancement;
  virtual OptionalF32 process_frame(Bin* frame, std::uint64_t n) noexcept = 0;
};

// TseEnhancement: the enhancement of a frame conditioned on the stored speaker embedding.
class TseEnhancementRole : public Runner {
 public:
  static constexpr RunnerKind kKind = RunnerKind::TseEnhancement;
  virtual OptionalF32 process_frame(Bin* frame, std::uint64_t n) noexcept = 0;
  virtual SetEmbeddingResult set_embedding(const SpeakerEmbedding& embedding) noexcept = 0;
  virtual EmbeddingView embedding() const noexcept = 0;
};

// Vad: the speech probability of one frame (read only).
class VadRole : public Runner {
 public:
  static constexpr RunnerKind kKind = RunnerKind::Vad;
  virtual float process_vad(const Bin* frame, std::uint64_t n) noexcept = 0;
};

// Analyzer: a buffered spectrogram of `count` bins, F per frame, frame after frame.
class AnalyzerRole : public Runner {
 public:
  static constexpr RunnerKind kKind = RunnerKind::Analyzer;
  virtual void process_analysis(const Bin* data, std::uint64_t count,
                                AnalyzerScores& out) noexcept = 0;
};

// Enrollment: the speaker embedding of a whole utterance of `count` bins, owned by the caller.
// The utterance must hold 1 to N whole frames (N the enrollment frames of the metadata; a
// shorter trailing part is ignored); outside that the program stops with a message.
class EnrollmentRole : public Runner {
 public:
  static constexpr RunnerKind kKind = RunnerKind::Enrollment;
  virtual zirvo::tensor::Tensor process_enrollment(const Bin* data,
                                                   std::uint64_t count) noexcept = 0;
};

// An owned runner of one kind. The kind is which role the runner is held as, so the tag the
// pipeline reads and the operations the object has cannot disagree. Move-only; destroying it
// releases the runner. The description it was built from must outlive it.
class ModelRunner {
 public:
  ModelRunner() noexcept = default;
  // Held as the one role interface `R` derives from; a null runner stops the program.
  template <typename R>
  explicit ModelRunner(std::unique_ptr<R> runner) noexcept : held_(std::move(runner)) {
    zirvo::check(get() != nullptr, "runner made from no runner");
  }
  // A moved-from runner is empty.
  ModelRunner(ModelRunner&& other) noexcept : held_(std::exchange(other.held_, Roles{})) {}
  ModelRunner& operator=(ModelRunner&& other) noexcept {
    held_ = std::exchange(other.held_, Roles{});
    return *this;
  }

  explicit operator bool() const noexcept { return held_.index() != 0; }
  // The kind of the held runner; Enhancement (0) when empty.
  RunnerKind kind() const noexcept {
    return held_.index() == 0 ? RunnerKind::Enhancement
                              : static_cast<RunnerKind>(held_.index() - 1);
  }
  Runner* get() const noexcept {
    return std::visit(
        [](const auto& held) -> Runner* {
          if constexpr (std::is_same_v<std::decay_t<decltype(held)>, std::monostate>) {
            return nullptr;
          } else {
            return held.get();
          }
        },
        held_);
  }

  // The operations. Calling one on an empty runner, or one the kind does not have, is a
  // violated invariant of the caller (it reads the kind first) and stops the program.
  std::string_view model_id() const noexcept { return need().model_id(); }
  const ModelMetadata& metadata() const noexcept { return need().metadata(); }
  OptionalF32 process_frame(Bin* frame, std::uint64_t n) noexcept {
    // The constructor and the moves never leave a held runner null.
    if (auto* enhancement = std::get_if<Held<EnhancementRole>>(&held_)) {
      return (*enhancement)->process_frame(frame, n);
    }
    return role<TseEnhancementRole>().process_frame(frame, n);
  }
  float process_vad(const Bin* frame, std::uint64_t n) noexcept {
    return role<VadRole>().process_vad(frame, n);
  }
  void process_analysis(const Bin* data, std::uint64_t count, AnalyzerScores& out) noexcept {
    role<AnalyzerRole>().process_analysis(data, count, out);
  }
  zirvo::tensor::Tensor process_enrollment(const Bin* data, std::uint64_t count) noexcept {
    return role<EnrollmentRole>().process_enrollment(data, count);
  }
  void reset() noexcept { need().reset(); }
  SetEmbeddingResult set_embedding(const SpeakerEmbedding& embedding) noexcept {
    return role<TseEnhancementRole>().set_embedding(embedding);
  }
  EmbeddingView embedding() const noexcept { return role<TseEnhancementRole>().embedding(); }

  // Releases the runner now (nothing when empty).
  void release() noexcept { held_.template emplace<0>(); }

 private:
  template <typename R>
  using Held = std::unique_ptr<R>;
  // Index 1 + k holds the role of RunnerKind k.
  using Roles = std::variant<std::monostate, Held<EnhancementRole>, Held<TseEnhancementRole>,
                             Held<VadRole>, Held<AnalyzerRole>, Held<EnrollmentRole>>;
  template <typename R>
  static constexpr bool kAtItsKind =
      std::is_same_v<std::variant_alternative_t<1 + static_cast<std::size_t>(R::kKind), Roles>,
                     Held<R>>;
  static_assert(kAtItsKind<EnhancementRole> && kAtItsKind<TseEnhancementRole> &&
                    kAtItsKind<VadRole> && kAtItsKind<AnalyzerRole> && kAtItsKind<EnrollmentRole>,
                "each role is held at the index of its kind");

  template <typename R>
  R& role() const noexcept {
    const auto* held = std::get_if<Held<R>>(&held_);
    if (held == nullptr || *held == nullptr) {
      zirvo::fatal(held_.index() == 0 ? "runner operation called on an empty runner"
                                      : "runner operation not provided by this runner kind");
    }
    return **held;
  }
  Runner& need() const noexcept {
    Runner* runner = get();
    zirvo::check(runner != nullptr, "runner operation called on an empty runner");
    return *runner;
  }

  Roles held_;
};

}  // namespace model_runner
