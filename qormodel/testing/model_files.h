#pragma once
// Test fixtures for the container reader: exact-size, 64-byte-aligned byte buffers (so the
// AddressSanitizer tree catches any read past the end), and model files produced at test time
// by the Python test model writer.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "qormodel/src/container/error.h"

namespace qormodel::container {

// Readable failure messages in the tests.
void PrintTo(const DecodeCause& cause, std::ostream* os);
void PrintTo(const ContainerError& error, std::ostream* os);

}  // namespace qormodel::container

namespace qormodel_testing {

// A heap buffer of exactly `size` bytes whose start is aligned to 64 (or offset from such a
// start by `misalign` bytes).
class AlignedBytes {
 public:
  explicit AlignedBytes(const std::vector<std::uint8_t>& bytes, std::size_t misalign = 0);
  ~AlignedBytes();
  AlignedBytes(const AlignedBytes&) = delete;
  AlignedBytes& operator=(const AlignedBytes&) = delete;

  const std::uint8_t* data() const noexcept { return data_; }
  std::uint8_t* data() noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  std::uint8_t* block_ = nullptr;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Runs the writer's command line (`tests/support/qormodel.py`) with `args` (the output path is
// supplied) and returns the file's bytes. Fails the current test when the writer fails.
std::vector<std::uint8_t> write_model(const std::string& args);

// The same for several files in one run of the writer (each entry is one call's arguments).
std::vector<std::vector<std::uint8_t>> write_models(const std::vector<std::string>& args);

// Presets written together with the writer's JSON manifests of their network descriptions,
// all in one run of the writer.
struct PresetFile {
  std::vector<std::uint8_t> bytes;
  std::string manifest;
};
std::vector<PresetFile> write_presets(const std::vector<std::string>& presets);

// Concatenation helper for inline byte tables.
std::vector<std::uint8_t> bytes(std::initializer_list<std::vector<std::uint8_t>> parts);

}  // namespace qormodel_testing
