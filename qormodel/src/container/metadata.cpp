#include "qormodel/src/container/metadata.h"

namespace qormodel::metadata {

StftConfig ModelMetadata::stft_config() const noexcept {
  return std::visit(
      [](const auto& m) -> StftConfig {
        if constexpr (requires { m.stft; }) {
          return m.stft;
        } else {
          return kFixedEnhancementStft;
        }
      },
      record_);
}

std::uint64_t ModelMetadata::lookahead_frames() const noexcept {
  return std::visit(
      [](const auto& m) -> std::uint64_t {
        if constexpr (requires { m.lookahead_frames; }) {
          return m.lookahead_frames;
        } else {
          return 0;
        }
      },
      record_);
}

std::optional<float> ModelMetadata::default_enhancement_level() const noexcept {
  if (auto* e = get<Enhancement>()) return e->default_enhancement_level;
  if (auto* t = get<TseEnhancement>()) return t->default_enhancement_level;
  return std::nullopt;
}

std::optional<float> ModelMetadata::enhancement_level_scale() const noexcept {
  if (auto* e = get<Enhancement>()) return e->enhancement_level_scale;
  if (auto* t = get<TseEnhancement>()) return t->enhancement_level_scale;
  return std::nullopt;
}

std::optional<VadConfig> ModelMetadata::vad_config() const noexcept {
  if (auto* e = get<Enhancement>()) return e->vad;
  if (auto* t = get<TseEnhancement>()) return t->vad;
  if (auto* v = get<Vad>()) return v->vad;
  return std::nullopt;
}

std::optional<DynamicOaConfig> ModelMetadata::dynamic_oa_config() const noexcept {
  if (auto* e = get<Enhancement>()) return e->dynamic_oa;
  if (auto* t = get<TseEnhancement>()) return t->dynamic_oa;
  return std::nullopt;
}

std::optional<std::uint64_t> ModelMetadata::speaker_embedding_id() const noexcept {
  if (auto* t = get<TseEnhancement>()) return t->speaker_embedding_id;
  return std::nullopt;
}

std::optional<std::uint64_t> ModelMetadata::max_frames() const noexcept {
  if (auto* a = get<Analysis>()) return a->max_frames;
  return std::nullopt;
}

std::optional<std::uint64_t> ModelMetadata::min_frames() const noexcept {
  if (auto* a = get<Analysis>()) return a->min_frames;
  return std::nullopt;
}

std::optional<std::array<float, 3>> ModelMetadata::risk_weights() const noexcept {
  if (auto* a = get<Analysis>()) return a->risk_weights;
  return std::nullopt;
}

std::optional<std::uint64_t> ModelMetadata::enrollment_frames() const noexcept {
  if (auto* e = get<Enrollment>()) return e->enrollment_frames;
  return std::nullopt;
}

std::optional<std::array<std::uint64_t, 3>> ModelMetadata::enrollment_further_values()
    const noexcept {
  if (auto* e = get<Enrollment>()) return e->further_values;
  return std::nullopt;
}

MemoryPlan decode_memory_plan(ValueReader& r) noexcept {
  MemoryPlan p;
  p.bump_size = r.read_u64();
  p.stack_size = r.read_u64();
  p.heap_size = r.read_u64();
  return p;
}

StftConfig decode_stft_config(ValueReader& r) noexcept {
  StftConfig c;
  c.sample_rate = r.read_u32();
  c.fft_size = r.read_u64();
  c.window_length = r.read_u64();
  c.window_type = static_cast<WindowType>(r.read_variant("WindowType", 0));
  c.window_symmetry = static_cast<WindowSymmetry>(r.read_variant("WindowSymmetry", 1));
  c.hop_size = r.read_u64();
  return c;
}

VadConfig decode_vad_config(ValueReader& r) noexcept {
  VadConfig c;
  c.sensitivity = r.read_f32();
  c.minimum_speech_duration = r.read_duration();
  c.speech_hold_duration = r.read_duration();
  return c;
}

std::optional<VadConfig> decode_optional_vad_config(ValueReader& r) noexcept {
  if (!r.read_option_tag("optional VadConfig")) return std::nullopt;
  return decode_vad_config(r);
}

DynamicOaConfig decode_dynamic_oa_config(ValueReader& r) noexcept {
  DynamicOaConfig c;
  c.smoothing_time = r.read_duration();
  c.minimum_speech_duration = r.read_duration();
  c.speech_hold_duration = r.read_duration();
  c.vad_threshold_low_clip = r.read_f32();
  c.vad_threshold_max = r.read_f32();
  c.max_dry_wet = r.read_f32();
  c.routing_probability_threshold = r.read_f32();
  c.routing_duration = r.read_duration();
  return c;
}

std::optional<DynamicOaConfig> decode_optional_dynamic_oa_config(ValueReader& r) noexcept {
  if (!r.read_option_tag("optional DynamicOaConfig")) return std::nullopt;
  return decode_dynamic_oa_config(r);
}

std::optional<StreamingConfig> decode_optional_streaming_config(ValueReader& r) noexcept {
  if (!r.read_option_tag("optional StreamingConfig")) return std::nullopt;
  StreamingConfig c;
  c.first = r.read_u64();
  c.second = r.read_u64();
  return c;
}

namespace {

template <typename T>
void decode_enhancement_tail(ValueReader& r, T& m) noexcept {
  m.default_enhancement_level = r.read_optional_f32("optional f32");
  m.enhancement_level_scale = r.read_optional_f32("optional f32");
  m.vad = decode_optional_vad_config(r);
  m.dynamic_oa = decode_optional_dynamic_oa_config(r);
}

}  // namespace

ModelMetadata decode_model_metadata(ValueReader& r) noexcept {
  const std::uint32_t kind = r.read_variant("ModelMetadata", 5);
  switch (static_cast<ModelKind>(kind)) {
    case ModelKind::Enhancement: {
      Enhancement m;
      m.stft = decode_stft_config(r);
      m.lookahead_frames = r.read_u64();
      decode_enhancement_tail(r, m);
      return ModelMetadata(m);
    }
    case ModelKind::TseEnhancement: {
      TseEnhancement m;
      m.stft = decode_stft_config(r);
      m.lookahead_frames = r.read_u64();
      m.speaker_embedding_id = r.read_u64();
      decode_enhancement_tail(r, m);
      return ModelMetadata(m);
    }
    case ModelKind::Vad: {
      Vad m;
      m.stft = decode_stft_config(r);
      m.lookahead_frames = r.read_u64();
      m.vad = decode_vad_config(r);
      return ModelMetadata(m);
    }
    case ModelKind::Analysis: {
      Analysis m;
      m.stft = decode_stft_config(r);
      m.max_frames = r.read_u64();
      m.min_frames = r.read_u64();
      for (float& w : m.risk_weights) w = r.read_f32();
      m.streaming = decode_optional_streaming_config(r);
      return ModelMetadata(m);
    }
    case ModelKind::FixedEnhancement: return ModelMetadata(FixedEnhancement{});
    case ModelKind::Enrollment: {
      Enrollment m;
      m.stft = decode_stft_config(r);
      m.enrollment_frames = r.read_u64();
      for (std::uint64_t& v : m.further_values) v = r.read_u64();
      return ModelMetadata(m);
    }
  }
  return ModelMetadata();  // failed variant index: the reader holds the cause
}

}  // namespace qormodel::metadata
