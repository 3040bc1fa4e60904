/*
 * Runs a Python model writer as a child process and hands back the files it produced as byte
 * vectors, alongside printers for failed comparisons and a buffer at a chosen distance from a
 * 64-byte boundary. write_presets builds on write_models, and write_model is its one-file case.
 * Outputs and manifests pass through temporary files that exist before the writer starts and are
 * removed once read. A failed writer run is recorded against the current test without stopping it,
 * so callers still get one entry per argument string.
 */
#include "qormodel/tests/model_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>

#include "tests/support/cpp/source_dir.h"

namespace qormodel::container {

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type it prints.
void PrintTo(const DecodeCause& c, std::ostream* os) {
  *os << "DecodeCause{kind " << static_cast<int>(c.kind) << ", value " << c.value << ", extra "
      << c.extra << ", range " << c.min << ".." << c.max << ", \"" << c.name << "\"}";
}

void PrintTo(const ContainerError& e, std::ostream* os) {
  *os << "ContainerError{kind " << static_cast<int>(e.kind) << ", ";
  PrintTo(e.cause, os);
  *os << ", first " << e.first << ", second " << e.second << ", path \"" << e.path
      << "\", os_error " << e.os_error << "}";
}

}  // namespace qormodel::container

namespace qormodel_testing {

AlignedBytes::AlignedBytes(const std::vector<std::uint8_t>& bytes, std::size_t misalign)
    : size_(bytes.size()) {
  const std::size_t total = bytes.size() + misalign;
  // A zero-size block would give a pointer that may not be dereferenced at all; one byte keeps
  // the start valid while `size()` stays exact.
  block_ = static_cast<std::uint8_t*>(::operator new(total == 0 ? 1 : total, std::align_val_t{64}));
  // block_ is 64-byte aligned, so data_ is off the boundary by exactly misalign modulo 64.
  data_ = block_ + misalign;
  // An empty vector may hand out a null pointer, which memcpy does not accept even for zero bytes.
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

// Frees block_, not the shifted data_, and repeats the alignment given to operator new, as the
// language requires.
AlignedBytes::~AlignedBytes() { ::operator delete(block_, std::align_val_t{64}); }

namespace {

// mkstemp creates the file and overwrites the six X characters in place, so the path is unique and
// already taken. Returns an empty path on failure.
std::string temp_path(const char* stem) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return {};
  }
  close(fd);
  return path;
}

// A file that cannot be opened reads as an empty vector.
std::vector<std::uint8_t> read_and_remove(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::remove(path.c_str());
  return out;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> write_models(const std::vector<std::string>& args) {
  const std::string source = qor_testing::source_dir();
  const std::string jobs = temp_path("qormodel-jobs");
  std::vector<std::string> outputs;
  {
    // The inner scope closes the stream, which flushes the job list before the writer opens it.
    std::ofstream list(jobs);
    for (const auto& a : args) {
      outputs.push_back(temp_path("qormodel"));
      // One job a line: the quoted output path, then the arguments as given, so callers quote
      // their own values.
      list << "'" << outputs.back() << "' " << a << "\n";
    }
  }
  const std::string command =
      "python3 '" + source + "/tests/support/qormodel.py' --batch '" + jobs + "'";
  const int rc = std::system(command.c_str());
  std::remove(jobs.c_str());
  std::vector<std::vector<std::uint8_t>> files;
  // Runs before the exit code is looked at, so the temporary files go away after a failed run as
  // well.
  for (const auto& path : outputs) files.push_back(read_and_remove(path));
  if (rc != 0) ADD_FAILURE() << "writer failed (" << rc << "): " << command;
  return files;
}

std::vector<std::uint8_t> write_model(const std::string& args) { return write_models({args}).front(); }

std::vector<PresetFile> write_presets(const std::vector<std::string>& presets) {
  std::vector<std::string> args;
  std::vector<std::string> manifests;
  for (const auto& name : presets) {
    manifests.push_back(temp_path("qormodel-manifest"));
    args.push_back("--preset " + name + " --manifest '" + manifests.back() + "'");
  }
  // Output i belongs to argument string i, which lets files and manifests be paired by index
  // below.
  auto files = write_models(args);
  std::vector<PresetFile> out;
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const auto text = read_and_remove(manifests[i]);
    out.push_back({std::move(files[i]), std::string(text.begin(), text.end())});
  }
  return out;
}

std::vector<std::uint8_t> bytes(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace qormodel_testing
