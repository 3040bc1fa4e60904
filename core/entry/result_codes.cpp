#include "core/entry/result_codes.h"

#include <array>
#include <cstddef>

namespace qor_entry {

namespace {
using qor_processor::ProcessorError;

struct ErrorRow {
  ProcessorError kind;
  QorErrorCode code;
};

// One row per kind that has a code of its own, in the order of the kinds.
constexpr std::array<ErrorRow, 6> kProcessorErrorCodes{{
    {ProcessorError::ParameterOutOfRange, QOR_ERROR_PARAMETER_OUT_OF_RANGE},
    {ProcessorError::NotInitialized, QOR_ERROR_NOT_INITIALIZED},
    {ProcessorError::AudioConfigUnsupported, QOR_ERROR_AUDIO_CONFIG_UNSUPPORTED},
    {ProcessorError::AudioConfigMismatch, QOR_ERROR_AUDIO_CONFIG_MISMATCH},
    {ProcessorError::Internal, QOR_ERROR_INTERNAL},
    {ProcessorError::ModelTypeUnsupported, QOR_ERROR_MODEL_TYPE_UNSUPPORTED},
}};
}  // namespace

QorErrorCode processor_error_code(qor_processor::ProcessorResult result) noexcept {
  if (result.ok()) return QOR_ERROR_SUCCESS;
  for (const ErrorRow& row : kProcessorErrorCodes) {
    if (row.kind == *result.error()) return row.code;
  }
  // Kinds without a row of their own (a missing speaker embedding) are internal failures.
  return QOR_ERROR_INTERNAL;
}

}  // namespace qor_entry
