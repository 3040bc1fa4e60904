/*
 * Reads the environment on each call and falls back to the compiled-in path.
 */
#include "tests/support/cpp/source_dir.h"

#include <cstdlib>

namespace qor_testing {

std::string source_dir() {
  const char* env = std::getenv("QOR_SOURCE_DIR");
  if (env != nullptr && *env != '\0') return env;
  return QOR_TEST_SOURCE_DIR;
}

}  // namespace qor_testing
