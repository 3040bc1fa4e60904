#pragma once
// The downloader's records: the artifact server's manifest and the manifest cache file's
// entry, with their JSON reading and the cache file's compact JSON writing.
//
// These live in the downloader's own namespace: `Model` here is not the Python class and
// `ModelMetadata` is not the model container's metadata record.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qor_model_downloader {

// One downloadable file. `file` is the location on the artifact server (appended to the base
// address), `filename` the name in the download directory, `checksum` its SHA-256 as
// hexadecimal text.
struct ModelMetadata {
  std::string file;
  std::string filename;
  std::string checksum;
  bool operator==(const ModelMetadata&) const = default;
};

// One model: a version key ("v7") per model container format version.
struct Model {
  std::map<std::string, ModelMetadata> versions;
  bool operator==(const Model&) const = default;
};

struct Manifest {
  std::map<std::string, Model> models;
  bool operator==(const Manifest&) const = default;
};

// A manifest with its caching data; the cache file's content and the shared in-memory entry.
struct CachedManifest {
  uint64_t fetched_at = 0;  // whole seconds since the Unix epoch
  uint64_t max_age = 0;     // seconds of freshness after fetched_at
  std::optional<std::string> etag;
  Manifest manifest;
  bool operator==(const CachedManifest&) const = default;
};

// A refused document: the reader's text, ending with " at line L column C".
struct JsonError {
  std::string text;
};

// The deepest nesting of arrays and objects a document may have, the outermost value counting
// as the first level. A deeper document is refused with "nesting deeper than 1024 levels" at
// the bracket that goes too deep, before any of it is read: skipped values are checked one
// call per level.
inline constexpr size_t kMaxJsonDepth = 1024;

// Read one JSON document (surrounding white space allowed, nothing else). Records may be
// objects (keys in any order, unknown keys skipped, duplicate or missing fields refused) or
// arrays of their field values in declaration order. Throw JsonError.
Manifest read_manifest(std::string_view json);
CachedManifest read_cached_manifest(std::string_view json);

// The cache file's form: compact JSON, keys in declaration order, maps in ascending key order.
// Reads back into an equal entry.
std::string write_cached_manifest(const CachedManifest& entry);

}  // namespace qor_model_downloader
