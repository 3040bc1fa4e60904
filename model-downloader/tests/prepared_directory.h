#pragma once
// A download directory that needs no request: its cache file holds a manifest fresh for a day
// (with `others` further models, so that reading it takes a while) naming m.bin with the digest
// of `model`, and m.bin holds `stored`.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "include/qor.h"
#include "model-downloader/src/model_file.h"
#include "model-downloader/src/records.h"
#include "model-downloader/src/settings.h"

namespace qor_model_downloader::test {

inline std::filesystem::path prepared_directory(const std::string& model, const std::string& stored,
                                                int others = 0) {
  char pattern[] = "/tmp/qor_prepared_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return {};
  const std::filesystem::path dir(pattern);
  std::ofstream(dir / "m.bin", std::ios::binary) << model;
  CachedManifest entry;
  entry.fetched_at = clock_seconds();
  entry.max_age = 86400;
  const std::string version = "v" + std::to_string(qor_get_compatible_model_version());
  for (int i = 0; i < others; ++i) {
    const std::string name = "other-" + std::to_string(i);
    entry.manifest.models[name].versions[version] = {"files/" + name, name + ".bin",
                                                     std::string(64, '0')};
  }
  entry.manifest.models["m"].versions[version] = {"files/m", "m.bin", file_sha256(dir / "m.bin")};
  std::ofstream(dir / ".manifest-cache.json", std::ios::binary) << write_cached_manifest(entry);
  if (stored != model) std::ofstream(dir / "m.bin", std::ios::binary) << stored;
  return dir;
}

}  // namespace qor_model_downloader::test
