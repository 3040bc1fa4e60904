// The cache file's compact JSON. Maps are std::map, so entries come out in ascending byte order
// of their keys and equal entries are written byte for byte identically.

#include <cstdio>
#include <string>

#include "model-downloader/src/records.h"

namespace qor_model_downloader {

namespace {

// Quotes, backslashes and bytes below 0x20 are escaped, as JSON requires; bytes from 0x80 up pass
// through unchanged, so UTF-8 text keeps its form.
void write_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    // Where char is signed, a byte such as 0xC3 is negative and would pass the test for control
    // characters below; the unsigned copy keeps it 195.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (byte < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// `write_value` appends one value to `out`, so maps nest: the models' map passes write_model,
// which calls this again for the versions.
template <class T, class WriteValue>
void write_map(std::string& out, const std::map<std::string, T>& map, WriteValue write_value) {
  out += '{';
  // A comma goes before each entry but the first, so an empty map gives {}.
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    write_string(out, key);
    out += ':';
    write_value(out, value);
  }
  out += '}';
}

void write_metadata(std::string& out, const ModelMetadata& m) {
  out += "{\"file\":";
  write_string(out, m.file);
  out += ",\"filename\":";
  write_string(out, m.filename);
  out += ",\"checksum\":";
  write_string(out, m.checksum);
  out += '}';
}

void write_model(std::string& out, const Model& model) {
  out += "{\"versions\":";
  write_map(out, model.versions, write_metadata);
  out += '}';
}

}  // namespace

std::string write_cached_manifest(const CachedManifest& entry) {
  std::string out;
  out += "{\"fetched_at\":" + std::to_string(entry.fetched_at);
  out += ",\"max_age\":" + std::to_string(entry.max_age);
  out += ",\"etag\":";
  // An absent tag becomes null while an empty one becomes "", so the two stay distinct.
  if (entry.etag) {
    write_string(out, *entry.etag);
  } else {
    out += "null";
  }
  out += ",\"manifest\":{\"models\":";
  write_map(out, entry.manifest.models, write_model);
  out += "}}";
  return out;
}

}  // namespace qor_model_downloader
