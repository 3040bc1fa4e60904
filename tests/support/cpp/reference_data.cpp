/*
 * Runs reference scripts into a scratch directory and loads what they wrote. ReferenceData parses
 * its array file fully into memory, so the directory can go when generate returns; ReferenceCases
 * keeps its directory as a member because its arrays are read later, on request. In both, ok_
 * turns true only at the end of a successful load.
 */
#include "tests/support/cpp/reference_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qor_testing {

namespace {

template <typename T>
std::vector<T> decode(const std::vector<unsigned char>& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  // Copied rather than cast, as the bytes need not be aligned for T. Trailing bytes too few for an
  // element are dropped.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

}  // namespace

ReferenceData ReferenceData::generate(const std::string& command,
                                      const std::vector<std::string>& args) {
  ReferenceData data;
  ScratchDir dir("qor-reference");
  if (dir.path().empty()) return data;
  const std::string path = dir.file("arrays.bin");
  std::vector<std::string> script_args{command, path};
  script_args.insert(script_args.end(), args.begin(), args.end());
  if (!run_python_script("tests/support/reference/dsp_reference.py", script_args)) return data;
  const std::vector<std::uint8_t> file = read_file(path);
  std::size_t at = 0;
  auto take = [&](void* dst, std::size_t n) {
    // `at` never passes the file size, so the subtraction cannot wrap.
    if (file.size() - at < n) throw std::runtime_error("truncated reference file");
    std::memcpy(dst, file.data() + at, n);
    at += n;
  };
  try {
    while (at < file.size()) {
      std::uint16_t name_len = 0;
      take(&name_len, sizeof(name_len));
      std::string name(name_len, '\0');
      take(name.data(), name_len);
      Array array;
      take(&array.kind, 1);
      std::uint64_t count = 0;
      take(&count, sizeof(count));
      const std::size_t width = array.kind == 'd' ? 8 : 4;
      // Dividing the remaining bytes avoids the overflow that count * width could give. With 20
      // bytes left and width 8, at most 2 elements fit, so a count of 3 is refused before the
      // resize.
      if (count > (file.size() - at) / width) throw std::runtime_error("truncated reference file");
      array.bytes.resize(count * width);
      take(array.bytes.data(), array.bytes.size());
      // A repeated name replaces the earlier array.
      data.arrays_[name] = std::move(array);
    }
  } catch (const std::exception& e) {
    // Arrays read before the error stay in the result, but ok() remains false.
    ADD_FAILURE() << e.what();
    return data;
  }
  data.ok_ = true;
  return data;
}

const ReferenceData::Array& ReferenceData::get(const std::string& name, char kind) const {
  const auto it = arrays_.find(name);
  // A wrong type is refused like a missing name, so bytes are never decoded as another type.
  if (it == arrays_.end() || it->second.kind != kind) {
    throw std::runtime_error("reference array missing or of another type: " + name);
  }
  return it->second;
}

std::vector<float> ReferenceData::f32(const std::string& name) const {
  return decode<float>(get(name, 'f').bytes);
}
std::vector<double> ReferenceData::f64(const std::string& name) const {
  return decode<double>(get(name, 'd').bytes);
}
std::vector<std::uint32_t> ReferenceData::u32(const std::string& name) const {
  return decode<std::uint32_t>(get(name, 'I').bytes);
}

ReferenceCases::ReferenceCases(const std::string& script) : dir_("qor-reference") {
  if (dir_.path().empty()) return;
  if (!run_python_script(script, {dir_.path().string()})) return;
  std::ifstream manifest(dir_.path() / "manifest.txt");
  std::string line;
  while (std::getline(manifest, line)) {
    ReferenceCase c;
    std::istringstream fields(line);
    std::string field;
    while (fields >> field) {
      const auto eq = field.find('=');
      // Split at the first '=', so a=b=c gives key a and value b=c. Words without '=' are skipped.
      if (eq != std::string::npos) c.fields[field.substr(0, eq)] = field.substr(eq + 1);
    }
    // Blank lines give no case.
    if (!c.fields.empty()) cases_.push_back(std::move(c));
  }
  ok_ = !cases_.empty();
}

}  // namespace qor_testing
