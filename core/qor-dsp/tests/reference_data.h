#pragma once
// Test-only: reference arrays written by tests/reference/dsp_reference.py (NumPy and SciPy,
// written independently of the C++ code) at test time, read back by name.
//
// File format, repeated until the end: u16 name length, name bytes, one type byte
// ('f' f32, 'd' f64, 'I' u32), u64 element count, the elements in little-endian order.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qor_testing {

class ReferenceData {
 public:
  // Runs `python3 dsp_reference.py <command> <output file> <args...>` and loads its output.
  // The script lives beside this file; the source tree comes from QOR_SOURCE_DIR. Fails the
  // current test (and returns an empty set) when the script cannot run.
  static ReferenceData generate(const std::string& command, const std::vector<std::string>& args = {});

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

}  // namespace qor_testing
