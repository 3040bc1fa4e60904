#pragma once
// Model metadata records: what kind of model a container holds, the spectral framing it was
// trained with and the defaults of the processing settings that go with it. All records are
// decoded from the metadata section; nothing here is ever written.

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "qormodel/src/container/value_reader.h"

namespace qormodel::metadata {

using container::Duration;
using container::ValueReader;

// The three byte counts a runner's arena block is carved from.
struct MemoryPlan {
  std::uint64_t bump_size = 0;
  std::uint64_t stack_size = 0;
  std::uint64_t heap_size = 0;
  bool operator==(const MemoryPlan&) const = default;
};

enum class WindowType : std::uint32_t { Hann = 0 };
enum class WindowSymmetry : std::uint32_t { Periodic = 0, Symmetric = 1 };

struct StftConfig {
  std::uint32_t sample_rate = 0;
  std::uint64_t fft_size = 0;
  std::uint64_t window_length = 0;
  WindowType window_type = WindowType::Hann;
  WindowSymmetry window_symmetry = WindowSymmetry::Periodic;
  std::uint64_t hop_size = 0;

  std::uint64_t num_bins() const noexcept { return fft_size / 2 + 1; }
  bool operator==(const StftConfig&) const = default;
};

// The framing of fixed-parameter enhancement models, which store none.
inline constexpr StftConfig kFixedEnhancementStft{
    48000, 960, 960, WindowType::Hann, WindowSymmetry::Periodic, 480};

struct VadConfig {
  float sensitivity = 6.0f;
  Duration minimum_speech_duration{0, 0};
  Duration speech_hold_duration{0, 30'000'000};
  bool operator==(const VadConfig&) const = default;
};

// The settings of the pipeline's smooth dry/wet output mixer (the record's name is the file
// format's): present only when the model wants that mixer.
struct DynamicOaConfig {
  Duration smoothing_time;
  Duration minimum_speech_duration;
  Duration speech_hold_duration;
  float vad_threshold_low_clip = 0.0f;
  float vad_threshold_max = 0.0f;
  float max_dry_wet = 0.0f;
  float routing_probability_threshold = 0.0f;  // carried, not read
  Duration routing_duration;                   // carried, not read
  bool operator==(const DynamicOaConfig&) const = default;
};

struct StreamingConfig {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  bool operator==(const StreamingConfig&) const = default;
};

// Kind 0.
struct Enhancement {
  StftConfig stft;
  std::uint64_t lookahead_frames = 0;
  std::optional<float> default_enhancement_level;
  std::optional<float> enhancement_level_scale;
  std::optional<VadConfig> vad;
  std::optional<DynamicOaConfig> dynamic_oa;
  bool operator==(const Enhancement&) const = default;
};

// Kind 1: target-speaker enhancement.
struct TseEnhancement {
  StftConfig stft;
  std::uint64_t lookahead_frames = 0;
  std::uint64_t speaker_embedding_id = 0;
  std::optional<float> default_enhancement_level;
  std::optional<float> enhancement_level_scale;
  std::optional<VadConfig> vad;
  std::optional<DynamicOaConfig> dynamic_oa;
  bool operator==(const TseEnhancement&) const = default;
};

// Kind 2: dedicated voice-activity model.
struct Vad {
  StftConfig stft;
  std::uint64_t lookahead_frames = 0;
  VadConfig vad;
  bool operator==(const Vad&) const = default;
};

// Kind 3.
struct Analysis {
  StftConfig stft;
  std::uint64_t max_frames = 0;
  std::uint64_t min_frames = 0;
  std::array<float, 3> risk_weights{};
  std::optional<StreamingConfig> streaming;
  bool operator==(const Analysis&) const = default;
};

// Kind 4: carries nothing; uses kFixedEnhancementStft.
struct FixedEnhancement {
  bool operator==(const FixedEnhancement&) const = default;
};

// Kind 5: speaker enrollment.
struct Enrollment {
  StftConfig stft;
  std::uint64_t enrollment_frames = 0;
  std::array<std::uint64_t, 3> further_values{};
  bool operator==(const Enrollment&) const = default;
};

enum class ModelKind : std::uint32_t {
  Enhancement = 0,
  TseEnhancement = 1,
  Vad = 2,
  Analysis = 3,
  FixedEnhancement = 4,
  Enrollment = 5,
};

// The model kind with its settings; the variant index is the kind number of the file.
class ModelMetadata {
 public:
  using Record =
      std::variant<Enhancement, TseEnhancement, Vad, Analysis, FixedEnhancement, Enrollment>;

  ModelMetadata() = default;
  explicit ModelMetadata(Record record) : record_(std::move(record)) {}

  ModelKind kind() const noexcept { return static_cast<ModelKind>(record_.index()); }
  const Record& record() const noexcept { return record_; }
  template <typename T>
  const T* get() const noexcept {
    return std::get_if<T>(&record_);
  }

  // The stored framing; the built-in one for FixedEnhancement.
  StftConfig stft_config() const noexcept;
  // Kinds 0, 1, 2; 0 for the others.
  std::uint64_t lookahead_frames() const noexcept;
  // Kinds 0 and 1; absent otherwise (absent means 1.0 to the processor).
  std::optional<float> default_enhancement_level() const noexcept;
  std::optional<float> enhancement_level_scale() const noexcept;
  // Kinds 0 and 1 (optional) and 2 (always present).
  std::optional<VadConfig> vad_config() const noexcept;
  // Kinds 0 and 1.
  std::optional<DynamicOaConfig> dynamic_oa_config() const noexcept;
  // Kind 1.
  std::optional<std::uint64_t> speaker_embedding_id() const noexcept;
  // Kind 3.
  std::optional<std::uint64_t> max_frames() const noexcept;
  std::optional<std::uint64_t> min_frames() const noexcept;
  std::optional<std::array<float, 3>> risk_weights() const noexcept;
  // Kind 5.
  std::optional<std::uint64_t> enrollment_frames() const noexcept;
  std::optional<std::array<std::uint64_t, 3>> enrollment_further_values() const noexcept;

  bool operator==(const ModelMetadata&) const = default;

 private:
  Record record_{FixedEnhancement{}};
};

// Decoders. Each consumes exactly its record; on failure the reader holds the cause and the
// returned value is meaningless.
MemoryPlan decode_memory_plan(ValueReader& r) noexcept;
StftConfig decode_stft_config(ValueReader& r) noexcept;
VadConfig decode_vad_config(ValueReader& r) noexcept;
std::optional<VadConfig> decode_optional_vad_config(ValueReader& r) noexcept;
DynamicOaConfig decode_dynamic_oa_config(ValueReader& r) noexcept;
std::optional<DynamicOaConfig> decode_optional_dynamic_oa_config(ValueReader& r) noexcept;
std::optional<StreamingConfig> decode_optional_streaming_config(ValueReader& r) noexcept;
ModelMetadata decode_model_metadata(ValueReader& r) noexcept;

}  // namespace qormodel::metadata
