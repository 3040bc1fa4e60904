#pragma once
// Model metadata records: what kind of model a container holds, the spectral framing it was
// trained with and the defaults of the processing settings that go with it. All records are
// decoded from the metadata section; nothing here is ever written. Every record lists its fields
// once, in file order, in the `visit_fields` beside it, which the record decoder of
// layer_records.h reads by.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "qormodel/src/container/layer_records.h"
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
template <layers::FieldsOf<MemoryPlan> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("bump_size", rec.bump_size);
  v("stack_size", rec.stack_size);
  v("heap_size", rec.heap_size);
}

enum class WindowType : std::uint32_t { Hann = 0 };
enum class WindowSymmetry : std::uint32_t { Periodic = 0, Symmetric = 1 };

// Each reads its variant index; a failed read leaves the first enumerator.
void read_value(ValueReader& r, WindowType& out) noexcept;
void read_value(ValueReader& r, WindowSymmetry& out) noexcept;

// Names of the optional values, as unexpected-variant failures of their tag bytes carry them.
inline constexpr std::string_view kOptionF32 = "optional f32";
inline constexpr std::string_view kOptionVadConfig = "optional VadConfig";
inline constexpr std::string_view kOptionDynamicOaConfig = "optional DynamicOaConfig";
inline constexpr std::string_view kOptionStreamingConfig = "optional StreamingConfig";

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
template <layers::FieldsOf<StftConfig> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("sample_rate", rec.sample_rate);
  v("fft_size", rec.fft_size);
  v("window_length", rec.window_length);
  v("window_type", rec.window_type);
  v("window_symmetry", rec.window_symmetry);
  v("hop_size", rec.hop_size);
}

// The framing of fixed-parameter enhancement models, which store none.
inline constexpr StftConfig kFixedEnhancementStft{
    48000, 960, 960, WindowType::Hann, WindowSymmetry::Periodic, 480};

struct VadConfig {
  float sensitivity = 6.0f;
  Duration minimum_speech_duration{0, 0};
  Duration speech_hold_duration{0, 30'000'000};
  bool operator==(const VadConfig&) const = default;
};
template <layers::FieldsOf<VadConfig> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("sensitivity", rec.sensitivity);
  v("minimum_speech_duration", rec.minimum_speech_duration);
  v("speech_hold_duration", rec.speech_hold_duration);
}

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
template <layers::FieldsOf<DynamicOaConfig> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("smoothing_time", rec.smoothing_time);
  v("minimum_speech_duration", rec.minimum_speech_duration);
  v("speech_hold_duration", rec.speech_hold_duration);
  v("vad_threshold_low_clip", rec.vad_threshold_low_clip);
  v("vad_threshold_max", rec.vad_threshold_max);
  v("max_dry_wet", rec.max_dry_wet);
  v("routing_probability_threshold", rec.routing_probability_threshold);
  v("routing_duration", rec.routing_duration);
}

struct StreamingConfig {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  bool operator==(const StreamingConfig&) const = default;
};
template <layers::FieldsOf<StreamingConfig> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("first", rec.first);
  v("second", rec.second);
}

// The settings both enhancement kinds end with, in file order.
template <class R, class V>
constexpr void visit_enhancement_settings(R& rec, V& v) {
  v("default_enhancement_level", rec.default_enhancement_level, kOptionF32);
  v("enhancement_level_scale", rec.enhancement_level_scale, kOptionF32);
  v("vad", rec.vad, kOptionVadConfig);
  v("dynamic_oa", rec.dynamic_oa, kOptionDynamicOaConfig);
}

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
template <layers::FieldsOf<Enhancement> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("stft", rec.stft);
  v("lookahead_frames", rec.lookahead_frames);
  visit_enhancement_settings(rec, v);
}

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
template <layers::FieldsOf<TseEnhancement> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("stft", rec.stft);
  v("lookahead_frames", rec.lookahead_frames);
  v("speaker_embedding_id", rec.speaker_embedding_id);
  visit_enhancement_settings(rec, v);
}

// Kind 2: dedicated voice-activity model.
struct Vad {
  StftConfig stft;
  std::uint64_t lookahead_frames = 0;
  VadConfig vad;
  bool operator==(const Vad&) const = default;
};
template <layers::FieldsOf<Vad> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("stft", rec.stft);
  v("lookahead_frames", rec.lookahead_frames);
  v("vad", rec.vad);
}

// Kind 3.
struct Analysis {
  StftConfig stft;
  std::uint64_t max_frames = 0;
  std::uint64_t min_frames = 0;
  std::array<float, 3> risk_weights{};
  std::optional<StreamingConfig> streaming;
  bool operator==(const Analysis&) const = default;
};
template <layers::FieldsOf<Analysis> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("stft", rec.stft);
  v("max_frames", rec.max_frames);
  v("min_frames", rec.min_frames);
  v("risk_weights", rec.risk_weights);
  v("streaming", rec.streaming, kOptionStreamingConfig);
}

// Kind 4: carries nothing; uses kFixedEnhancementStft.
struct FixedEnhancement {
  bool operator==(const FixedEnhancement&) const = default;
};
template <layers::FieldsOf<FixedEnhancement> R, class V>
constexpr void visit_fields(R&, V&&) {}

// Kind 5: speaker enrollment.
struct Enrollment {
  StftConfig stft;
  std::uint64_t enrollment_frames = 0;
  std::array<std::uint64_t, 3> further_values{};
  bool operator==(const Enrollment&) const = default;
};
template <layers::FieldsOf<Enrollment> R, class V>
constexpr void visit_fields(R& rec, V&& v) {
  v("stft", rec.stft);
  v("enrollment_frames", rec.enrollment_frames);
  v("further_values", rec.further_values);
}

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

// Decoders. Each consumes exactly its record (its fields' bytes in file order, or the variant
// index and the kind's record); on failure the reader holds the cause and the returned value is
// meaningless.
MemoryPlan decode_memory_plan(ValueReader& r) noexcept;
ModelMetadata decode_model_metadata(ValueReader& r) noexcept;

}  // namespace qormodel::metadata
