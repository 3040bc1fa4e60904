#pragma once
// Test-only: model files of the writer's network presets for the wrapper's record suites.

#include <gtest/gtest.h>

#include <string>

#include "sdk-wrapper/src/model.h"
#include "tests/support/cpp/python_runner.h"

namespace qor_sdk_wrapper::testing {

// Writes a network preset of the test model writer into the suites' scratch folder and loads
// it.
inline ModelHandle load_preset(const std::string& preset) {
  static qor_testing::ScratchDir dir("qor-wrapper-records");
  const std::string path = dir.file(preset + ".qormodel");
  EXPECT_TRUE(
      qor_testing::run_python_script("tests/support/qormodel.py", {"--preset", preset, path}));
  return load_model(path);
}

}  // namespace qor_sdk_wrapper::testing
