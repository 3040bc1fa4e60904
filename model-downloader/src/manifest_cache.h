#pragma once
// The artifact server's manifest through two caches: one entry in the process's memory (the
// last one any call stored, whatever its directory) and the cache file `.manifest-cache.json`
// of each download directory. The server's cache-control, age and etag fields decide
// freshness; a stored tag turns a refetch into a conditional request.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model-downloader/src/records.h"
#include "model-downloader/src/settings.h"

namespace qor_model_downloader {

using ManifestEntry = std::shared_ptr<const CachedManifest>;

// fetched_at <= now and now - fetched_at < max_age (never fresh with max_age 0 or a stamp in
// the future).
bool is_fresh(const CachedManifest& entry, uint64_t now);

// An unsigned 64-bit decimal number with one optional leading "+"; nullopt for anything else
// (empty, a sign "-", other characters, beyond 2^64 - 1).
std::optional<uint64_t> parse_u64(std::string_view text);

// What the response's head says about caching.
struct CacheHeaders {
  std::optional<std::string> cache_control;  // the usable values joined with ","
  uint64_t age = 0;
  std::optional<std::string> etag;
};
CacheHeaders cache_headers(const std::vector<std::string>& cache_control,
                           const std::vector<std::string>& age,
                           const std::vector<std::string>& etag);

// The freshness lifetime the Cache-Control text gives, less the Age (never below 0), and
// whether it says no-store.
struct Lifetime {
  uint64_t max_age = 0;
  bool no_store = false;
};
Lifetime lifetime(const std::optional<std::string>& cache_control, uint64_t age);

// The manifest for `dir` (which exists). Passing the entry the caller holds as `stale` forces
// a new look at the server unless another call stored a newer entry since this one began.
// The request goes as `settings` say. Throws DownloadError (ManifestDownload or ManifestParse);
// failures around the cache file are absorbed.
ManifestEntry fetch_manifest(const std::filesystem::path& dir, const ManifestEntry& stale,
                             const Settings& settings);

}  // namespace qor_model_downloader
