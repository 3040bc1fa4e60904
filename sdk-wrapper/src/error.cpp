#include "sdk-wrapper/src/error.h"

#include "sdk-wrapper/src/fault.h"

namespace qor_sdk_wrapper {

std::string SdkError::message() const {
  switch (kind_) {
    case Kind::ParameterOutOfRange:
      return "Parameter value is outside the acceptable range. Check documentation for valid "
             "values.";
    case Kind::NotInitialized:
      return "Handle must be initialized before calling this operation.";
    case Kind::AudioConfigUnsupported:
      return "Audio configuration (sample_rate, block_size) is not supported by the model";
    case Kind::AudioConfigMismatch:
      return "Audio block configuration differs from the one provided during initialization";
    case Kind::Internal:
      return "Internal error occurred. Contact support.";
    case Kind::ModelInvalid:
      return "The model file is invalid or corrupted. Verify the file is correct.";
    case Kind::ModelVersionUnsupported:
      return "The model file version is not compatible with this SDK version.";
    case Kind::ModelTypeUnsupported:
      return "The model type is not supported by the requested API.";
    case Kind::FilePathInvalid:
      return "The file path is invalid.";
    case Kind::FileSystem:
      return "The model file cannot be opened due to a filesystem error. Verify that the file "
             "exists.";
    case Kind::ModelDataUnaligned:
      return "The model data is not aligned to 64 bytes.";
    case Kind::ModelDownload:
      return "Model download error: " + text_;
    case Kind::Unknown:
      return "Unknown error code: " + std::to_string(code_);
  }
  return "Unknown error code: " + std::to_string(code_);
}

SdkError handle_error(int32_t code, std::source_location where) {
  using Kind = SdkError::Kind;
  switch (code) {
    case 0:
      fault("handle_error called with the success code 0", where);
    case 1:
      fault("The core library reported an unexpected null pointer error. This is a bug in the "
            "SDK wrapper, please open an issue on GitHub for further investigation.",
            where);
    case 2: return SdkError(Kind::ParameterOutOfRange);
    case 3: return SdkError(Kind::NotInitialized);
    case 4: return SdkError(Kind::AudioConfigUnsupported);
    case 5: return SdkError(Kind::AudioConfigMismatch);
    case 7: return SdkError(Kind::Internal);
    case 100: return SdkError(Kind::ModelInvalid);
    case 101: return SdkError(Kind::ModelVersionUnsupported);
    case 102: return SdkError(Kind::FilePathInvalid);
    case 103: return SdkError(Kind::FileSystem);
    case 104: return SdkError(Kind::ModelDataUnaligned);
    case 105: return SdkError(Kind::ModelTypeUnsupported);
    default: return SdkError::unknown(code);
  }
}

std::optional<SdkError> check(int32_t code, std::source_location where) {
  if (code == 0) return std::nullopt;
  return handle_error(code, where);
}

void expect_ok(int32_t code, std::source_location where) {
  if (code != 0) fault("assertion failed: handle_error(error_code).is_ok()", where);
}

void expect_zero(int32_t code, std::string_view entry, std::source_location where) {
  if (code == 0) return;
  std::string text = "assertion `left == right` failed: `";
  text.append(entry);
  text.append("` failed. This is a bug, please open an issue on GitHub for further "
              "investigation.\n  left: ");
  text.append(std::to_string(code));
  text.append("\n right: 0");
  fault(std::move(text), where);
}

}  // namespace qor_sdk_wrapper
