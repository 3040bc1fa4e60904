#pragma once
// The failure value of the processor core and the analyzer. The entry layer maps each kind
// to a result code through one constant table.

#include <cstdint>
#include <optional>

namespace qor_processor {

enum class ProcessorError : uint8_t {
  ParameterOutOfRange,
  NotInitialized,
  AudioConfigUnsupported,
  AudioConfigMismatch,
  Internal,
  ModelTypeUnsupported,
  EmbeddingMissing,
};

// Success, or the kind of failure. Carries no data, so nothing needs releasing.
class [[nodiscard]] ProcessorResult {
 public:
  constexpr ProcessorResult() noexcept = default;
  constexpr ProcessorResult(ProcessorError error) noexcept : error_(error) {}  // NOLINT

  static constexpr ProcessorResult success() noexcept { return {}; }

  constexpr bool ok() const noexcept { return !error_.has_value(); }
  constexpr std::optional<ProcessorError> error() const noexcept { return error_; }

 private:
  std::optional<ProcessorError> error_;
};

}  // namespace qor_processor
