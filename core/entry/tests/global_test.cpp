#include <gtest/gtest.h>

#include <cstring>

#include "include/qor.h"

namespace {

TEST(GlobalEntries, Versions) {
  const char* version = qor_get_sdk_version();
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version, "0.25.1");
  // The same constant on every call.
  EXPECT_EQ(version, qor_get_sdk_version());
  EXPECT_EQ(qor_get_compatible_model_version(), 7u);
}

}  // namespace
