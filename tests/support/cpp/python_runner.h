#pragma once
// Test-only: scratch directories and Python runs for the suites that take their references or
// model files from Python scripts of the repository.
//
// The repository is found through QOR_SOURCE_DIR, which ctest sets; a suite run by hand falls
// back to the source tree it was built from. Scripts run with the interpreter QOR_PYTHON names
// (python3 when unset).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qor_testing {

// The repository root.
std::filesystem::path source_dir();

// A fresh directory under the system's temporary directory, removed with its contents when
// the object ends. path() is empty (and the current test failed) if it could not be made.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& stem = "qor-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A path inside the directory, as text.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs `<python> <repository>/<script> <args...>`. Fails the current test and returns false
// when the script cannot run or ends with a non-zero status.
bool run_python_script(const std::string& script, const std::vector<std::string>& args);

// Runs `<python> -c <code> <args...>` (sys.argv[1:] are the args). Same failure handling.
bool run_python_code(const std::string& code, const std::vector<std::string>& args);

// The whole content of a file; empty when it cannot be read.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

}  // namespace qor_testing
