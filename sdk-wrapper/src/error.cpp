/*
 * Turns the core's integer result codes into error values, or into a thrown Fault when the code
 * means a defect. check filters out success and hands the rest to handle_error, which searches the
 * kind table; expect_ok and expect_zero skip that mapping and fault on any non-zero code. The
 * source location is passed along, so a fault carries the place of the outer call.
 */
#include "sdk-wrapper/src/error.h"

#include "include/qor.h"
#include "sdk-wrapper/src/error_kinds.h"
#include "sdk-wrapper/src/fault.h"

namespace qor_sdk_wrapper {

std::string SdkError::message() const {
  std::string text(error_kind_row(kind_).message);
  // At most one payload is appended: Unknown with code 42 gives "Unknown error code: 42".
  if (kind_ == Kind::ModelDownload) text += text_;
  if (kind_ == Kind::Unknown) text += std::to_string(code_);
  return text;
}

SdkError handle_error(int32_t code, std::source_location where) {
  if (code == QOR_ERROR_SUCCESS) fault("handle_error called with the success code 0", where);
  if (code == QOR_ERROR_NULL_POINTER) {
    fault(
        "The core library reported an unexpected null pointer error. This is a bug in the "
        "SDK wrapper, please open an issue on GitHub for further investigation.",
        where);
  }
  for (const ErrorKindRow& row : kErrorKinds) {
    // Rows marked kNoCode are skipped, so ModelDownload can't be reached from a result code.
    if (row.code != kNoCode && row.code == code) return SdkError(row.kind);
  }
  return SdkError::unknown(code);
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
  std::string text = "`";
  text.append(entry);
  text.append(
      "` failed. This is a bug, please open an issue on GitHub for further "
      "investigation. (result code ");
  text.append(std::to_string(code));
  text.append(" where 0 was expected)");
  fault(std::move(text), where);
}

}  // namespace qor_sdk_wrapper
