/*
 * Supplies tests with model files as byte vectors, produced by running a Python writer script, and
 * with helpers to place, join and print such data. The single-file and preset functions both go
 * through the batch writer, so one script run serves a whole list. Results keep the order of the
 * requests, and a failed run shows up as empty vectors rather than as an error.
 */
#include "qormodel/testing/model_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <new>

#include "tests/support/cpp/python_runner.h"

namespace qormodel::container {

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the type it prints.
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

// The block starts on a 64-byte boundary and the data `misalign` bytes later, so 1 gives an odd
// address and 0 a fully aligned one.
AlignedBytes::AlignedBytes(const std::vector<std::uint8_t>& bytes, std::size_t misalign)
    : size_(bytes.size()) {
  const std::size_t total = bytes.size() + misalign;
  // A zero-size block would give a pointer that may not be dereferenced at all; one byte keeps
  // the start valid while `size()` stays exact.
  block_ =
      static_cast<std::uint8_t*>(::operator new (total == 0 ? 1 : total, std::align_val_t{64}));
  data_ = block_ + misalign;
  // An empty vector may hand out a null pointer, which memcpy does not accept even for zero bytes.
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

// Frees `block_`, not the shifted `data_`, and repeats the alignment given at allocation, as
// aligned delete requires.
AlignedBytes::~AlignedBytes() { ::operator delete (block_, std::align_val_t{64}); }

std::vector<std::vector<std::uint8_t>> write_models(const std::vector<std::string>& args) {
  qor_testing::ScratchDir dir("qormodel");
  std::vector<std::vector<std::uint8_t>> files(args.size());
  if (dir.path().empty()) return files;
  // One line per file: its output path, then the writer's arguments.
  const std::string jobs = dir.file("jobs.txt");
  {
    // The inner scope closes the stream, so the job list is fully written before the script opens
    // it.
    std::ofstream list(jobs);
    for (std::size_t i = 0; i < args.size(); ++i) {
      // The path is quoted to stay one word, while `args[i]` goes in bare because it may hold
      // several arguments.
      list << "'" << dir.file(std::to_string(i) + ".qormodel") << "' " << args[i] << "\n";
    }
  }
  if (!qor_testing::run_python_script("tests/support/qormodel.py", {"--batch", jobs})) return files;
  for (std::size_t i = 0; i < args.size(); ++i) {
    files[i] = qor_testing::read_file(dir.path() / (std::to_string(i) + ".qormodel"));
  }
  return files;
}

std::vector<std::uint8_t> write_model(const std::string& args) {
  // `front()` is valid even after a failed run, since one request always gives one entry.
  return write_models({args}).front();
}

std::vector<PresetFile> write_presets(const std::vector<std::string>& presets) {
  // The manifests go to a directory of their own, read before it is removed.
  qor_testing::ScratchDir dir("qormodel-manifest");
  std::vector<std::string> args;
  for (std::size_t i = 0; i < presets.size(); ++i) {
    args.push_back("--preset " + presets[i] + " --manifest '" +
                   dir.file(std::to_string(i) + ".json") + "'");
  }
  // The script must run before the manifests are read below. Each preset has an entry here even on
  // failure, so `files[i]` stays in range.
  auto files = write_models(args);
  std::vector<PresetFile> out;
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const auto text = qor_testing::read_file(dir.path() / (std::to_string(i) + ".json"));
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
