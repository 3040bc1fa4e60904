#include "tests/support/cpp/reference_data.h"

#include "tests/support/cpp/source_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace qor_testing {

namespace {

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

template <typename T>
std::vector<T> decode(const std::vector<unsigned char>& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

}  // namespace

bool run_reference_script(const std::string& script, const std::vector<std::string>& args) {
  const std::string source = source_dir();
  const char* python = std::getenv("QOR_PYTHON");
  std::string cmd = shell_quote(python != nullptr ? python : "python3") + " " +
                    shell_quote(source + "/" + script);
  for (const std::string& a : args) cmd += " " + shell_quote(a);
  const int status = std::system(cmd.c_str());
  if (status != 0) {
    ADD_FAILURE() << "reference script failed (" << status << "): " << cmd;
    return false;
  }
  return true;
}

ReferenceData ReferenceData::generate(const std::string& command, const std::vector<std::string>& args) {
  ReferenceData data;
  const char* tmpdir = std::getenv("TMPDIR");
  std::string path = std::string(tmpdir != nullptr ? tmpdir : "/tmp") + "/qor-dsp-reference-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    ADD_FAILURE() << "cannot create a temporary file";
    return data;
  }
  close(fd);

  std::vector<std::string> script_args{command, path};
  script_args.insert(script_args.end(), args.begin(), args.end());
  if (!run_reference_script("core/qor-dsp/tests/reference/dsp_reference.py", script_args)) {
    unlink(path.c_str());
    return data;
  }

  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(path.c_str());
  std::size_t at = 0;
  auto take = [&](void* dst, std::size_t n) {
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
      if (count > (file.size() - at) / width) throw std::runtime_error("truncated reference file");
      array.bytes.resize(count * width);
      take(array.bytes.data(), array.bytes.size());
      data.arrays_[name] = std::move(array);
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return data;
  }
  data.ok_ = true;
  return data;
}

const ReferenceData::Array& ReferenceData::get(const std::string& name, char kind) const {
  const auto it = arrays_.find(name);
  if (it == arrays_.end() || it->second.kind != kind) {
    throw std::runtime_error("reference array missing or of another type: " + name);
  }
  return it->second;
}

std::vector<float> ReferenceData::f32(const std::string& name) const { return decode<float>(get(name, 'f').bytes); }
std::vector<double> ReferenceData::f64(const std::string& name) const { return decode<double>(get(name, 'd').bytes); }
std::vector<std::uint32_t> ReferenceData::u32(const std::string& name) const {
  return decode<std::uint32_t>(get(name, 'I').bytes);
}

ReferenceCases::ReferenceCases(const std::string& script) {
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "qor-reference-XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary directory";
    return;
  }
  dir_ = dir_template;
  if (!run_reference_script(script, {dir_.string()})) return;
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

ReferenceCases::~ReferenceCases() {
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::vector<char> ReferenceCases::read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace qor_testing
