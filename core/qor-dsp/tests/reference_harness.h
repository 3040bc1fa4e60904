#pragma once
// Runs a NumPy reference script at test time and reads what it wrote.
//
// A script is called as `python3 <script> <output dir>` (the QOR_PYTHON environment variable
// names another interpreter) and writes `manifest.txt`, one case per line as space-separated
// key=value fields, plus raw little-endian arrays named `<case>.<what>.<type>`. Scripts are
// located through QOR_SOURCE_DIR, which ctest sets to the repository root.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace qor_testing {

struct ReferenceCase {
  std::map<std::string, std::string> fields;

  const std::string& text(const std::string& key) const {
    auto it = fields.find(key);
    if (it == fields.end()) throw std::runtime_error("reference case lacks field " + key);
    return it->second;
  }
  double number(const std::string& key) const { return std::stod(text(key)); }
  uint64_t count(const std::string& key) const { return std::stoull(text(key)); }
  std::string name() const { return text("name"); }
};

class ReferenceData {
 public:
  // Runs the script given by its path from the repository root; check ok() afterwards.
  explicit ReferenceData(const std::string& script) {
    const char* source = std::getenv("QOR_SOURCE_DIR");
    const char* python = std::getenv("QOR_PYTHON");
    std::string dir_template =
        (std::filesystem::temp_directory_path() / "qor-reference-XXXXXX").string();
    if (source == nullptr || mkdtemp(dir_template.data()) == nullptr) return;
    dir_ = dir_template;
    const std::string command = std::string(python ? python : "python3") + " '" + source + "/" +
                                script + "' '" + dir_.string() + "'";
    if (std::system(command.c_str()) != 0) return;
    std::ifstream manifest(dir_ / "manifest.txt");
    std::string line;
    while (std::getline(manifest, line)) {
      ReferenceCase c;
      std::istringstream fields(line);
      std::string field;
      while (fields >> field) {
        const auto eq = field.find('=');
        if (eq != std::string::npos) c.fields[field.substr(0, eq)] = field.substr(eq + 1);
      }
      if (!c.fields.empty()) cases_.push_back(std::move(c));
    }
    ok_ = !cases_.empty();
  }

  ~ReferenceData() {
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  ReferenceData(const ReferenceData&) = delete;
  ReferenceData& operator=(const ReferenceData&) = delete;

  bool ok() const { return ok_; }
  const std::vector<ReferenceCase>& cases() const { return cases_; }

  template <typename T>
  std::vector<T> array(const ReferenceCase& c, const std::string& what) const {
    const char* suffix = std::is_same_v<T, float>      ? "f32"
                         : std::is_same_v<T, uint8_t>  ? "u8"
                         : std::is_same_v<T, uint64_t> ? "u64"
                                                       : "bin";
    std::ifstream in(dir_ / (c.name() + "." + what + "." + suffix), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::vector<ReferenceCase> cases_;
  bool ok_ = false;
};

// Bitwise equality that also takes two NaNs as equal.
inline bool same_f32(float a, float b) {
  return (a != a && b != b) || std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace qor_testing
