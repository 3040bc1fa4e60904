/*
 * Answers questions about a model whatever its kind, and decodes the record those answers come
 * from. decode_model_metadata reads a kind index and has decode_kind fill the matching record,
 * which becomes the variant inside ModelMetadata. The accessors then probe that variant: a setting
 * the current kind lacks comes back as nullopt, zero or a built-in value, so callers need no
 * switch on the kind.
 */
#include "qormodel/src/container/metadata.h"

namespace qormodel::metadata {

StftConfig ModelMetadata::stft_config() const noexcept {
  return std::visit(
      [](const auto& m) -> StftConfig {
        // Tested for each alternative at compile time. Only FixedEnhancement lacks an stft member
        // and takes the constant; a new kind without one would silently do the same.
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
  // The field is itself optional, so nullopt can mean either that the kind has no such setting or
  // that the file left it out.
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
  // Here vad is a plain VadConfig, so this kind always yields a value.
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

void read_value(ValueReader& r, WindowType& out) noexcept {
  out = static_cast<WindowType>(r.read_variant("WindowType", 0));
}

void read_value(ValueReader& r, WindowSymmetry& out) noexcept {
  out = static_cast<WindowSymmetry>(r.read_variant("WindowSymmetry", 1));
}

MemoryPlan decode_memory_plan(ValueReader& r) noexcept {
  MemoryPlan p;
  layers::decode(r, p);
  return p;
}

namespace {

template <typename T>
ModelMetadata decode_kind(ValueReader& r) noexcept {
  T m;
  // Failure is not checked here, so a half-filled record is still wrapped; callers must ask the
  // reader before using the result.
  layers::decode(r, m);
  return ModelMetadata(std::move(m));
}

}  // namespace

ModelMetadata decode_model_metadata(ValueReader& r) noexcept {
  // 5 is the highest index accepted and has to grow with ModelKind.
  const std::uint32_t kind = r.read_variant("ModelMetadata", 5);
  // Each case must name the type at the same position in Record, because kind() is computed from
  // the variant index: 3 builds Analysis, which sits at index 3.
  switch (static_cast<ModelKind>(kind)) {
    case ModelKind::Enhancement: return decode_kind<Enhancement>(r);
    case ModelKind::TseEnhancement: return decode_kind<TseEnhancement>(r);
    case ModelKind::Vad: return decode_kind<Vad>(r);
    case ModelKind::Analysis: return decode_kind<Analysis>(r);
    case ModelKind::FixedEnhancement: return decode_kind<FixedEnhancement>(r);
    case ModelKind::Enrollment: return decode_kind<Enrollment>(r);
  }
  return ModelMetadata();  // failed variant index: the reader holds the cause
}

}  // namespace qormodel::metadata
