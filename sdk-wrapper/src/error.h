#pragma once
// The wrapper layer's error value and the mapping from core result codes to it.

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace qor_sdk_wrapper {

// A failure the Python module reports to its caller as one of its exception classes.
// Plain data: owns its text payload and may be moved between threads.
class SdkError {
 public:
  enum class Kind {
    ParameterOutOfRange,
    NotInitialized,
    AudioConfigUnsupported,
    AudioConfigMismatch,
    Internal,
    ModelInvalid,
    ModelVersionUnsupported,
    ModelTypeUnsupported,
    FilePathInvalid,
    FileSystem,
    ModelDataUnaligned,
    ModelDownload,
    Unknown,
  };

  explicit SdkError(Kind kind) : kind_(kind) {}
  static SdkError model_download(std::string text) {
    SdkError e(Kind::ModelDownload);
    e.text_ = std::move(text);
    return e;
  }
  static SdkError unknown(int32_t code) {
    SdkError e(Kind::Unknown);
    e.code_ = code;
    return e;
  }

  Kind kind() const noexcept { return kind_; }
  // The downloader's text (ModelDownload only).
  const std::string& text() const noexcept { return text_; }
  // The unmapped result code (Unknown only).
  int32_t code() const noexcept { return code_; }

  // The kind's message (sdk-wrapper/src/error_kinds.h), which is also the message of the
  // Python exception.
  std::string message() const;

 private:
  Kind kind_;
  std::string text_;
  int32_t code_ = 0;
};

// Maps a non-zero result code to its error. Code 1 (a null argument reached the core) is a
// defect of this layer and ends the call as an internal fault; 0 never reaches this function
// (a fault as well).
SdkError handle_error(int32_t code, std::source_location where = std::source_location::current());

// nullopt for success (0), otherwise handle_error(code).
std::optional<SdkError> check(int32_t code,
                              std::source_location where = std::source_location::current());

// For calls whose result must map to success: any non-zero code is an internal fault with the
// text "assertion failed: handle_error(error_code).is_ok()".
void expect_ok(int32_t code, std::source_location where = std::source_location::current());

// For calls whose result is compared with 0: a non-zero code is an internal fault whose text
// is "`<entry>` failed. This is a bug, ..." followed by the returned code and the expected 0.
void expect_zero(int32_t code, std::string_view entry,
                 std::source_location where = std::source_location::current());

// A create call that returned success must have written its handle.
template <class T>
T* expect_handle(T* handle, const char* text = "C library returned success but null pointer",
                 std::source_location where = std::source_location::current());

}  // namespace qor_sdk_wrapper

#include "sdk-wrapper/src/fault.h"

template <class T>
T* qor_sdk_wrapper::expect_handle(T* handle, const char* text, std::source_location where) {
  if (handle == nullptr) fault(text, where);
  return handle;
}
