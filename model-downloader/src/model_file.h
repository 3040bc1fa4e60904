#pragma once
// The model file in the download directory: checked by its SHA-256, fetched into memory,
// written under a temporary name of its own beside the target, verified as written, and moved
// over the target in one rename.

#include <filesystem>
#include <string>
#include <string_view>

#include "model-downloader/src/records.h"
#include "model-downloader/src/settings.h"

namespace qor_model_downloader {

// A name that stays inside the download directory and clashes with nothing the downloader
// keeps there: not empty, no "/" and no NUL, not "." or "..", not the cache file's name and not
// ending in ".download" (the temporary files).
bool is_plain_file_name(std::string_view name);

// A location on the artifact server that stays below the base address: one or more
// "/"-separated segments, none empty, "." or "..", with no backslash, "?", "#", "%", blank or
// control character (so the address can neither leave the base path nor carry a query).
bool is_safe_server_path(std::string_view file);

// The sibling "{name}.{pid}.{counter}.download"; the process-wide counter advances with every
// call, used or not.
std::filesystem::path temp_download_path(const std::filesystem::path& path);

// A new temporary file beside `path`, created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode
// 0666 before the umask), so a link planted at a guessable name is never followed; a name
// that exists already is passed over for the next one. Returns the open descriptor and the
// name; throws DownloadError::Io.
struct TempFile {
  int fd;
  std::filesystem::path path;
};
TempFile create_temp_file(const std::filesystem::path& path);

// Writes all of `data` to a file made by create_temp_file and closes it (always). Throws
// DownloadError::Io.
void write_and_close(TempFile& file, std::string_view data);

// SHA-256 of the file (read in 8192-byte pieces) as 64 lower-case hexadecimal digits.
// Throws DownloadError::Io when it cannot be opened or read.
std::string file_sha256(const std::filesystem::path& path);

// True when the file's digest equals `checksum` ignoring ASCII case; a checksum of another
// length never matches. Throws DownloadError::Io.
bool file_matches_checksum(const std::filesystem::path& path, std::string_view checksum);

// Makes sure the file of `record` is present and intact in `dir` (which exists) and returns
// its path. Throws DownloadError (Io, ModelFileDownload or ChecksumMismatch).
std::filesystem::path download_model_file(const ModelMetadata& record,
                                          const std::filesystem::path& dir,
                                          const Settings& settings);

}  // namespace qor_model_downloader
