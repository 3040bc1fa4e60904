/*
 * Loads generated model files through load_model and checks both outcomes: a handle that answers
 * queries, or a thrown SdkError whose kind tells the cause. The files come from Python expressions
 * run by write_model, so the tests need a working Python interpreter. On a null handle the rate
 * and block size queries throw Fault, while model_id just returns null.
 */
#include "sdk-wrapper/src/model.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sdk-wrapper/src/error.h"
#include "sdk-wrapper/src/fault.h"
#include "tests/support/cpp/python_runner.h"

namespace qor_sdk_wrapper {
namespace {

// Writes a 48 kHz enhancement model (hop 480) with the test model writer into the suite's
// scratch folder; returns its path.
std::string write_model(const std::string& name, const std::string& expression) {
  // One folder serves all calls, so two files in use at the same time need different names.
  static qor_testing::ScratchDir dir("qor-wrapper");
  const std::string path = dir.file(name);
  // The source folder and the output path travel as arguments and need no quoting. The expression
  // is pasted in as code and must evaluate to bytes.
  const std::string code =
      "import sys; sys.path.insert(0, sys.argv[1] + '/tests/support'); "
      "import qormodel as q; open(sys.argv[2], 'wb').write(" +
      expression + ")";
  // A failed script is recorded but does not stop the caller, which then gets a path that may hold
  // no usable file.
  EXPECT_TRUE(qor_testing::run_python_code(code, {qor_testing::source_dir().string(), path}));
  return path;
}

const char* const kEnhancer =
    "q.build(q.Model(identifier='w48', metadata=q.Enhancement(q.StftConfig(48000, 960, 960, 0, "
    "0, 480), 2)))";

TEST(WrapperModel, LoadsAndAnswers) {
  const std::string path = write_model("good.qormodel", kEnhancer);
  ModelHandle model = load_model(path);
  ASSERT_NE(model, nullptr);
  EXPECT_STREQ(model_id(model.get()), "w48");
  EXPECT_EQ(optimal_sample_rate(model.get()), 48000u);
  // The block keeps the duration of the model's hop: 480 samples at 48000 Hz are 10 ms, which is
  // 160 samples at 16000 Hz.
  EXPECT_EQ(optimal_block_size(model.get(), 16000), 160u);
  // A rate of 0 gives size 0, not a fault.
  EXPECT_EQ(optimal_block_size(model.get(), 0), 0u);
  std::remove(path.c_str());
}

TEST(WrapperModel, LoadFailuresTravelAsTheirErrorKind) {
  const std::string old = write_model("old.qormodel", "q.build(header=q.Header(version=8))");
  // Dropping the last byte leaves a truncated file.
  const std::string bad = write_model("bad.qormodel", "q.build()[:-1]");
  // The byte 0xff cannot occur in UTF-8, so that path is refused as a path, whereas the
  // nonexistent one is well formed and fails on opening.
  const struct {
    std::string path;
    SdkError::Kind kind;
  } cases[] = {
      {"/nonexistent/model.qormodel", SdkError::Kind::FileSystem},
      {"\xff.qormodel", SdkError::Kind::FilePathInvalid},
      {old, SdkError::Kind::ModelVersionUnsupported},
      {bad, SdkError::Kind::ModelInvalid},
  };
  for (const auto& c : cases) {
    try {
      load_model(c.path);
      ADD_FAILURE() << c.path << " loaded";
    } catch (const SdkError& error) {
      EXPECT_EQ(error.kind(), c.kind) << c.path;
    }
  }
  std::remove(old.c_str());
  std::remove(bad.c_str());
}

TEST(WrapperModel, QueriesOnANullHandleAreFaultsNamingTheEntry) {
  try {
    optimal_sample_rate(nullptr);
    ADD_FAILURE();
  } catch (const Fault& fault) {
    EXPECT_NE(std::string(fault.what())
                  .find("`qor_model_get_optimal_sample_rate` failed. This is "
                        "a bug, please open an issue on GitHub for further "
                        "investigation."),
              std::string::npos);
  }
  try {
    optimal_block_size(nullptr, 48000);
    ADD_FAILURE();
  } catch (const Fault& fault) {
    EXPECT_NE(std::string(fault.what()).find("`qor_model_get_optimal_block_size` failed."),
              std::string::npos);
    EXPECT_NE(std::string(fault.what()).find("(result code 1 where 0 was expected)"),
              std::string::npos);
  }
  EXPECT_EQ(model_id(nullptr), nullptr);
}

}  // namespace
}  // namespace qor_sdk_wrapper
