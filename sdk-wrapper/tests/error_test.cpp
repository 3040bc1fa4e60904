/*
 * Checks how integer result codes become C++ errors. Ordinary failures pass through handle_error
 * or check and come back as SdkError values holding a kind, a code and a message. Results that
 * mean a broken contract are thrown as Fault instead, by handle_error for code 1 and by
 * expect_zero, expect_ok and expect_handle. Message texts are compared literally, so rewording one
 * means changing it here too.
 */
#include "sdk-wrapper/src/error.h"

#include <gtest/gtest.h>

#include <string>

namespace qor_sdk_wrapper {
namespace {

using Kind = SdkError::Kind;

struct CodeCase {
  int32_t code;
  Kind kind;
  const char* message;
};

TEST(HandleError, MapsEveryListedCodeToItsKindAndMessage) {
  const CodeCase cases[] = {
      {2, Kind::ParameterOutOfRange,
       "Parameter value is outside the acceptable range. Check documentation for valid values."},
      {3, Kind::NotInitialized, "Handle must be initialized before calling this operation."},
      {4, Kind::AudioConfigUnsupported,
       "Audio configuration (sample_rate, block_size) is not supported by the model"},
      {5, Kind::AudioConfigMismatch,
       "Audio block configuration differs from the one provided during initialization"},
      {7, Kind::Internal, "Internal error occurred. Contact support."},
      {100, Kind::ModelInvalid,
       "The model file is invalid or corrupted. Verify the file is correct."},
      {101, Kind::ModelVersionUnsupported,
       "The model file version is not compatible with this SDK version."},
      {102, Kind::FilePathInvalid, "The file path is invalid."},
      {103, Kind::FileSystem,
       "The model file cannot be opened due to a filesystem error. Verify that the file "
       "exists."},
      {104, Kind::ModelDataUnaligned, "The model data is not aligned to 64 bytes."},
      {105, Kind::ModelTypeUnsupported, "The model type is not supported by the requested API."},
  };
  for (const CodeCase& c : cases) {
    SdkError e = handle_error(c.code);
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.message(), c.message) << c.code;
  }
}

TEST(HandleError, UnlistedCodesAreUnknownWithTheCode) {
  // The values sit in the gaps and past the ends of the listed codes: 6 lies between 5 and 7, 106
  // follows 105. The int32 limits show that sign and digits reach the text unclipped.
  for (int32_t code : {6, 8, 99, 106, -1, INT32_MIN, INT32_MAX}) {
    SdkError e = handle_error(code);
    EXPECT_EQ(e.kind(), Kind::Unknown);
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(e.message(), "Unknown error code: " + std::to_string(code));
  }
  EXPECT_EQ(handle_error(-1).message(), "Unknown error code: -1");
}

TEST(HandleError, NullPointerCodeIsAFault) {
  try {
    handle_error(1);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    EXPECT_NE(std::string(f.what()).find("unexpected null pointer"), std::string::npos);
  }
}

TEST(HandleError, CheckPassesSuccessThrough) {
  // Success is an empty optional, so callers must test it before dereferencing.
  EXPECT_FALSE(check(0).has_value());
  EXPECT_EQ(check(103)->kind(), Kind::FileSystem);
}

TEST(HandleError, DownloadErrorCarriesItsText) {
  SdkError e = SdkError::model_download("HTTP status 404");
  EXPECT_EQ(e.message(), "Model download error: HTTP status 404");
  EXPECT_EQ(e.text(), "HTTP status 404");
}

TEST(ExpectZero, ReportHoldsEntryCodeAndZero) {
  EXPECT_NO_THROW(expect_zero(0, "qor_analyzer_reset"));
  try {
    expect_zero(7, "qor_analyzer_reset");
    FAIL() << "no fault";
  } catch (const Fault& f) {
    std::string text = f.what();
    // Two separate searches leave the wording between the sentence and the code free to change.
    EXPECT_NE(text.find("`qor_analyzer_reset` failed. This is a bug, please open an issue on "
                        "GitHub for further investigation."),
              std::string::npos);
    EXPECT_NE(text.find("result code 7 where 0 was expected"), std::string::npos);
  }
}

TEST(ExpectOk, NonZeroIsTheAssertionFault) {
  EXPECT_NO_THROW(expect_ok(0));
  try {
    expect_ok(3);
    FAIL() << "no fault";
  } catch (const Fault& f) {
    // The whole text is compared here: unlike the expect_zero report, it does not carry the code
    // 3.
    EXPECT_STREQ(f.what(), "assertion failed: handle_error(error_code).is_ok()");
    EXPECT_GT(f.where().line(), 0u);
  }
  int value = 0;
  EXPECT_EQ(expect_handle(&value), &value);
  // The type is spelled out because nullptr has no pointee type to deduce it from.
  EXPECT_THROW(expect_handle<int>(nullptr), Fault);
}

}  // namespace
}  // namespace qor_sdk_wrapper
