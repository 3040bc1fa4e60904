#pragma once
// The repository root, where the tests find the model writer and the reference scripts:
// QOR_SOURCE_DIR when set and not empty (ctest sets it), otherwise the tree the suite was
// built from, so a test binary also runs by hand.

#include <string>

namespace qor_testing {

std::string source_dir();

}  // namespace qor_testing
