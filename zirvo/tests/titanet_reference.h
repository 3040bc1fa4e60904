#pragma once
// Test-only: the double-precision reference of the speaker-embedding network
// (reference/titanet_reference.py), run at test time into a temporary folder and read back.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace titanet_testing {

class TitaNetReference {
 public:
  // Runs the script for a writer preset, "small" or "full" layout, and its arguments (frame
  // counts, optionally led by "blocks"). Check ok() afterwards.
  TitaNetReference(const std::string& preset, const std::string& layout,
                   const std::string& args) {
    const char* source = std::getenv("QOR_SOURCE_DIR");
    if (source == nullptr) {
      ADD_FAILURE() << "QOR_SOURCE_DIR is not set (run the suite through ctest)";
      return;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/titanet-reference-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
      ADD_FAILURE() << "cannot create a temporary folder";
      return;
    }
    dir_ = dir;
    const std::string command = "python3 '" + std::string(source) +
                                "/zirvo/tests/reference/titanet_reference.py' " + preset + " " +
                                layout + " '" + dir + "' " + args;
    const int rc = std::system(command.c_str());
    if (rc != 0) {
      ADD_FAILURE() << "reference script failed (" << rc << "): " << command;
      return;
    }
    ok_ = true;
  }
  ~TitaNetReference() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  TitaNetReference(const TitaNetReference&) = delete;
  TitaNetReference& operator=(const TitaNetReference&) = delete;

  bool ok() const { return ok_; }
  std::vector<float> f32(const std::string& name) const { return read<float>(name + ".f32"); }
  std::vector<double> f64(const std::string& name) const { return read<double>(name + ".f64"); }

 private:
  template <typename T>
  std::vector<T> read(const std::string& file) const {
    std::ifstream in(dir_ / file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
  }

  std::filesystem::path dir_;
  bool ok_ = false;
};

}  // namespace titanet_testing
