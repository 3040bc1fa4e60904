#pragma once
// Test-only: references computed by Python scripts (NumPy and SciPy, written independently of
// the C++ code) at test time and read back.
//
// The scripts live in tests/support/reference and run through python_runner.h. Two output
// layouts:
//  - `ReferenceData`: one file of named arrays written by dsp_reference.py.
//    Format, repeated until the end: uint16_t name length, name bytes, one type byte ('f' float,
//    'd' double, 'I' uint32_t), uint64_t element count, the elements in little-endian order.
//  - `ReferenceCases`: a script called as `<script> <output dir>` writes `manifest.txt`, one
//    case per line as space-separated key=value fields, plus raw little-endian arrays named
//    `<case>.<what>.<type>`.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "tests/support/cpp/python_runner.h"

namespace qor_testing {

class ReferenceData {
 public:
  // Runs `dsp_reference.py <command> <output file> <args...>` and loads its output. Fails the
  // current test (and returns an empty set) when the script cannot run.
  static ReferenceData generate(const std::string& command,
                                const std::vector<std::string>& args = {});

  bool has(const std::string& name) const { return arrays_.count(name) != 0; }
  std::vector<float> f32(const std::string& name) const;
  std::vector<double> f64(const std::string& name) const;
  std::vector<std::uint32_t> u32(const std::string& name) const;
  bool ok() const { return ok_; }

 private:
  struct Array {
    char kind = 0;
    std::vector<unsigned char> bytes;
  };
  const Array& get(const std::string& name, char kind) const;
  std::map<std::string, Array> arrays_;
  bool ok_ = false;
};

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

class ReferenceCases {
 public:
  // Runs the script given by its path from the repository root; check ok() afterwards.
  explicit ReferenceCases(const std::string& script);

  ReferenceCases(const ReferenceCases&) = delete;
  ReferenceCases& operator=(const ReferenceCases&) = delete;

  bool ok() const { return ok_; }
  const std::vector<ReferenceCase>& cases() const { return cases_; }

  template <typename T>
  std::vector<T> array(const ReferenceCase& c, const std::string& what) const {
    const char* suffix = std::is_same_v<T, float>      ? "f32"
                         : std::is_same_v<T, uint8_t>  ? "u8"
                         : std::is_same_v<T, uint64_t> ? "u64"
                                                       : "bin";
    return read_bytes<T>(dir_.path() / (c.name() + "." + what + "." + suffix));
  }

 private:
  template <typename T>
  static std::vector<T> read_bytes(const std::filesystem::path& path) {
    const std::vector<std::uint8_t> bytes = qor_testing::read_file(path);
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
  }

  ScratchDir dir_;
  std::vector<ReferenceCase> cases_;
  bool ok_ = false;
};

// Bitwise equality that also takes two NaNs as equal.
inline bool same_f32(float a, float b) {
  return (a != a && b != b) || std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace qor_testing
