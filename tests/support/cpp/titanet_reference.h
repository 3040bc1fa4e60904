#pragma once
// Test-only: the double-precision reference of the speaker-embedding network
// (tests/support/reference/titanet_reference.py), run at test time into a scratch folder and
// read back.

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cpp/python_runner.h"

namespace titanet_testing {

class TitaNetReference {
 public:
  // Runs the script for a writer preset, "small" or "full" layout, and its arguments (frame
  // counts, optionally led by "blocks", separated by spaces). Check ok() afterwards.
  TitaNetReference(const std::string& preset, const std::string& layout, const std::string& args)
      : dir_("titanet-reference") {
    if (dir_.path().empty()) return;
    std::vector<std::string> words{preset, layout, dir_.path().string()};
    std::istringstream split(args);
    for (std::string word; split >> word;) words.push_back(word);
    ok_ = qor_testing::run_python_script("tests/support/reference/titanet_reference.py", words);
  }

  bool ok() const { return ok_; }
  std::vector<float> f32(const std::string& name) const { return read<float>(name + ".f32"); }
  std::vector<double> f64(const std::string& name) const { return read<double>(name + ".f64"); }

 private:
  template <typename T>
  std::vector<T> read(const std::string& file) const {
    const std::vector<std::uint8_t> bytes = qor_testing::read_file(dir_.path() / file);
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
  }

  qor_testing::ScratchDir dir_;
  bool ok_ = false;
};

}  // namespace titanet_testing
