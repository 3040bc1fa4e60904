#pragma once
// Every error kind of the wrapper in one table: the core result code that maps to it, its
// message and the Python exception class that reports it. The code mapping, the messages and
// the class lookup of the Python module are all read from these rows.

#include <array>
#include <cstdint>
#include <string_view>

#include "include/qor.h"
#include "sdk-wrapper/src/error.h"

namespace qor_sdk_wrapper {

struct ErrorKindRow {
  // The result code mapped to the kind; kNoCode for the kinds the wrapper makes itself.
  int32_t code;
  SdkError::Kind kind;
  // The whole message, or for the two kinds that carry a payload the text before it.
  std::string_view message;
  // Name of the Python exception class (its attribute name in the module).
  std::string_view class_name;
};

inline constexpr int32_t kNoCode = 0;

inline constexpr std::array<ErrorKindRow, 13> kErrorKinds{{
    // A parameter value outside its range.
    {QOR_ERROR_PARAMETER_OUT_OF_RANGE, SdkError::Kind::ParameterOutOfRange,
     "Parameter value is outside the acceptable range. Check documentation for valid values.",
     "ParameterOutOfRangeError"},
    // A handle used before its initialisation.
    {QOR_ERROR_NOT_INITIALIZED, SdkError::Kind::NotInitialized,
     "Handle must be initialized before calling this operation.", "NotInitializedError"},
    // A sample rate or block size the model cannot serve.
    {QOR_ERROR_AUDIO_CONFIG_UNSUPPORTED, SdkError::Kind::AudioConfigUnsupported,
     "Audio configuration (sample_rate, block_size) is not supported by the model",
     "AudioConfigUnsupportedError"},
    // A block that differs from the initialised configuration.
    {QOR_ERROR_AUDIO_CONFIG_MISMATCH, SdkError::Kind::AudioConfigMismatch,
     "Audio block configuration differs from the one provided during initialization",
     "AudioConfigMismatchError"},
    // A failure inside the core.
    {QOR_ERROR_INTERNAL, SdkError::Kind::Internal, "Internal error occurred. Contact support.",
     "InternalError"},
    // A model file that does not decode.
    {QOR_ERROR_MODEL_INVALID, SdkError::Kind::ModelInvalid,
     "The model file is invalid or corrupted. Verify the file is correct.", "ModelInvalidError"},
    // A container format version this build does not read.
    {QOR_ERROR_MODEL_VERSION_UNSUPPORTED, SdkError::Kind::ModelVersionUnsupported,
     "The model file version is not compatible with this SDK version.",
     "ModelVersionUnsupportedError"},
    // A model of a kind the called operation does not take.
    {QOR_ERROR_MODEL_TYPE_UNSUPPORTED, SdkError::Kind::ModelTypeUnsupported,
     "The model type is not supported by the requested API.", "ModelTypeUnsupportedError"},
    // A path that is not valid text.
    {QOR_ERROR_FILE_PATH_INVALID, SdkError::Kind::FilePathInvalid, "The file path is invalid.",
     "FilePathInvalidError"},
    // A model file the file system refused to open or map.
    {QOR_ERROR_FILE_SYSTEM, SdkError::Kind::FileSystem,
     "The model file cannot be opened due to a filesystem error. Verify that the file exists.",
     "FileSystemError"},
    // Model bytes handed over at an address not aligned to 64.
    {QOR_ERROR_MODEL_DATA_UNALIGNED, SdkError::Kind::ModelDataUnaligned,
     "The model data is not aligned to 64 bytes.", "ModelDataUnalignedError"},
    // A download failure; the downloader's text follows the message.
    {kNoCode, SdkError::Kind::ModelDownload, "Model download error: ", "ModelDownloadError"},
    // Any code without a row of its own; the code in decimal follows the message.
    {kNoCode, SdkError::Kind::Unknown, "Unknown error code: ", "UnknownError"},
}};

// The row of `kind`; every kind has one.
constexpr const ErrorKindRow& error_kind_row(SdkError::Kind kind) {
  for (const ErrorKindRow& row : kErrorKinds) {
    if (row.kind == kind) return row;
  }
  return kErrorKinds.back();
}

// Each kind appears once, in the order of the enumeration.
static_assert([] {
  for (std::size_t i = 0; i < kErrorKinds.size(); ++i) {
    if (static_cast<std::size_t>(kErrorKinds[i].kind) != i) return false;
  }
  return static_cast<std::size_t>(SdkError::Kind::Unknown) + 1 == kErrorKinds.size();
}());

}  // namespace qor_sdk_wrapper
