#pragma once
// The downloader's entry: the path of a model file the core can load, fetched into a directory.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "model-downloader/src/download_error.h"
#include "model-downloader/src/library_use.h"
#include "model-downloader/src/records.h"

namespace qor_model_downloader {

// The version record of `model_id` for container format `version` ("v" and the version in
// decimal), by exact key matches. Throws DownloadError (ModelNotFound or
// MissingCompatibleVersion).
const ModelMetadata& find_model_version(const std::map<std::string, Model>& models,
                                        std::string_view model_id, uint32_t version);

// Looks `model_id` up in the manifest (through its caches) for the container format version the
// core reads, and makes sure its file is present and verified in `download_dir` (created with
// its parents when missing). A failed lookup and a failed download each force one refresh of
// the manifest; a failed download is repeated once, only when the refreshed manifest describes
// the file differently. Blocks on the network and the file system; safe on any number of
// threads at once.
//
// `interrupted`, when given, is asked on this thread at most every kInterruptCheckInterval
// while the download waits or works (library_use.h); once it says yes, the download ends at
// once, without a refresh or a second attempt, and leaves no temporary file.
//
// `proxy` is the proxy of its requests (empty: none): the caller reads it from the environment
// (proxy_from_environment) on its own thread, since this may run on a background thread.
//
// Returns the file's path (`download_dir` joined with the record's file name), the display
// text of the DownloadError that ended the call, or Interrupted.
struct Interrupted {};
struct DownloadResult {
  std::variant<std::filesystem::path, std::string, Interrupted> value;
  bool ok() const { return value.index() == 0; }
  bool interrupted() const { return value.index() == 2; }
  const std::filesystem::path& path() const { return std::get<0>(value); }
  const std::string& error() const { return std::get<1>(value); }
};
DownloadResult download(std::string_view model_id, const std::filesystem::path& download_dir,
                        std::string proxy = {}, const InterruptCheck& interrupted = {});

}  // namespace qor_model_downloader
