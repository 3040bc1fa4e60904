/*
 * Checks the integer that processor_error_code gives for each listed error kind and for success,
 * where Internal and EmbeddingMissing share 7.
 */
#include "core/entry/result_codes.h"

#include <gtest/gtest.h>

namespace {

using qor_processor::ProcessorError;
using qor_processor::ProcessorResult;

TEST(ProcessorErrorCodes, EveryKindMapsToItsCode) {
  struct Row {
    ProcessorError kind;
    int code;
  };
  const Row rows[] = {
      {ProcessorError::ParameterOutOfRange, 2},
      {ProcessorError::NotInitialized, 3},
      {ProcessorError::AudioConfigUnsupported, 4},
      {ProcessorError::AudioConfigMismatch, 5},
      {ProcessorError::Internal, 7},
      {ProcessorError::ModelTypeUnsupported, 105},
      {ProcessorError::EmbeddingMissing, 7},
  };
  for (const Row& row : rows) {
    // The kind's number is printed on failure because the two rows expecting 7 look alike by code.
    EXPECT_EQ(qor_entry::processor_error_code(ProcessorResult(row.kind)), row.code)
        << static_cast<int>(row.kind);
  }
  EXPECT_EQ(qor_entry::processor_error_code(ProcessorResult::success()), 0);
}

}  // namespace
