/*
 * Runs the Python model writer through the shell into a fresh temporary file, copies the result
 * into 64-byte-aligned memory and decodes it there. The temporary file is gone before decoding
 * starts, so the model depends only on that buffer, which has to outlive it. Callers detect a
 * failure at any stage by a null `model`.
 */
#include "bench/preset_model.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

namespace qor_bench {

// Memory from the aligned operator new must go back through the delete with the same alignment, so
// this 64 has to match load_preset.
void PresetModel::AlignedFree::operator()(std::uint8_t* p) const {
  ::operator delete (p, std::align_val_t{64});
}

PresetModel load_preset(const char* preset) {
  PresetModel out;
  const char* source = std::getenv("QOR_SOURCE_DIR");
  const std::string root = source != nullptr ? source : QOR_BENCH_SOURCE_DIR;
  std::string path = (std::filesystem::temp_directory_path() / "qor-bench-XXXXXX").string();
  const int fd = mkstemp(path.data());
  if (fd < 0) return out;
  close(fd);
  // The preset name and the paths are ours, never outside input; quoting keeps spaces intact.
  const std::string cmd =
      "python3 '" + root + "/tests/support/qormodel.py' '" + path + "' --preset " + preset;
  const int status = std::system(cmd.c_str());
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
  // Removed before the status is checked, so a failed writer run leaves no file behind either.
  std::remove(path.c_str());
  if (status != 0 || file.empty()) return out;
  out.bytes.reset(static_cast<std::uint8_t*>(::operator new (file.size(), std::align_val_t{64})));
  std::copy(file.begin(), file.end(), out.bytes.get());
  auto decoded =
      qormodel::container::deserialization::read_model_container(out.bytes.get(), file.size());
  if (decoded.ok()) {
    out.model = std::make_unique<qormodel::container::ModelDescription>(std::move(decoded).value());
  }
  return out;
}

}  // namespace qor_bench
