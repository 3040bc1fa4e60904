#pragma once
// The model file in the download directory: checked by its SHA-256, fetched into memory,
// written under a temporary name of its own beside the target, verified as written, and moved
// over the target in one rename.

#include <cstdint>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "model-downloader/src/records.h"
#include "model-downloader/src/settings.h"

namespace qor_model_downloader {

// A name that stays inside the download directory and clashes with nothing the downloader
// keeps there: not empty, no "/" and no NUL, not "." or "..", not the cache file's name and not
// ending in ".download" (the temporary files).
bool is_plain_file_name(std::string_view name);

// A location on the artifact server that stays below the base address, appended to it as
// written: a path of one or more "/"-separated segments, none of which is empty, "." or ".."
// (also when spelled with percent escapes) or holds an escaped "/", "\" or control character,
// then optionally a query after "?". Printable ASCII only, without blanks, "\" or "#".
bool is_safe_server_path(std::string_view file);

// The sibling "{name}.{pid}.{counter}.download"; the process-wide counter advances with every
// call, used or not.
std::filesystem::path temp_download_path(const std::filesystem::path& path);

// What is at a path the downloader reads but does not own (an existing target, the cache file,
// a temporary file anyone with write access to the directory could swap), opened without
// following a link and without blocking on a FIFO or device, then judged by fstat. A socket,
// which cannot be opened, and a device without its driver are kOther like a link or a FIFO.
struct OpenedFile {
  enum Kind { kNothing, kRegular, kOther, kFailed };
  Kind kind;
  int fd;             // open for reading when kRegular; the caller closes it
  int error;          // errno of kFailed (EISDIR for a directory)
  uint64_t size = 0;  // of a regular file
};
OpenedFile open_existing_file(const std::filesystem::path& path);

// A new temporary file beside `path`, created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode
// 0666 before the umask), so a link planted at a guessable name is never followed; a name
// that exists already is passed over for the next one. Its writer holds an exclusive flock on
// it for as long as the object lives, which tells other processes it is not a leftover; on a
// file system that has no locks (flock answers ENOLCK, EOPNOTSUPP or ENOSYS) it goes without.
// Once locked, the name must still hold the file that was opened: a cleaner that judged it in
// the moment before the lock (one in another process id namespace takes this writer for
// gone) may have removed it, and a new name is taken then. The process keeps a record of the
// temporary files it has open, which its own cleanup passes over. Unless it was renamed into
// place, it is removed when the object goes, before the lock is dropped. Throws
// DownloadError::Io.
class TempFile {
 public:
  TempFile(TempFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), kept_(other.kept_),
        owner_(other.owner_) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  // Open for reading and writing: what was written is read back through it.
  int fd() const noexcept { return fd_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  void keep() noexcept { kept_ = true; }

 private:
  friend TempFile create_temp_file(const std::filesystem::path& path);
  TempFile(int fd, std::filesystem::path path);

  int fd_;
  std::filesystem::path path_;
  bool kept_ = false;
  // The process that made it: a child forked meanwhile shares the file with its writer and
  // leaves its name alone.
  pid_t owner_;
};
TempFile create_temp_file(const std::filesystem::path& path);

// Writes all of `data` to the file and flushes it to the disk. Throws DownloadError::Io.
void write_all(const TempFile& file, std::string_view data);

// True when the digest of what the file holds, read from its start through its descriptor (not
// its name, which others could have swapped), equals `checksum` ignoring ASCII case. Throws
// DownloadError::Io when it cannot be read.
bool written_file_matches_checksum(const TempFile& file, std::string_view checksum);

// Renames the file over `target` in one step; false (errno set) when the rename fails. Throws
// DownloadError::Io (kReplacedText) when `target` then does not hold this very file (same
// device and inode): another file was put at the temporary name before the rename, and it is
// that file that now stands at `target`.
bool rename_over(TempFile& file, const std::filesystem::path& target);
inline constexpr char kReplacedText[] =
    "the temporary file was replaced by another one before it was moved into place";

// Removes the temporary files of `target` left by downloads that no longer run: regular files
// named as create_temp_file names them that this process does not have open, and that are
// either not locked by a writer and of a process that is gone or untouched for ten minutes
// (the process id was reused; names of this process's own id are judged alike, as a container
// restarts as process 1), or, where the file system gives no locks to test, both of a process
// that is gone and untouched for ten minutes. Failures are ignored; nothing here blocks on a
// file.
void remove_stale_temp_files(const std::filesystem::path& target);

// SHA-256 of the regular file (read in 8192-byte pieces) as 64 lower-case hexadecimal digits.
// Throws DownloadError::Io when it is missing, not a regular file, or cannot be read.
std::string file_sha256(const std::filesystem::path& path);

// True when a regular file is at `path` and its digest equals `checksum` ignoring ASCII case; a
// checksum of another length never matches, nor does anything but a regular file, nor a file
// larger than any model file download accepts (kModelFileBodyLimit), which is passed over by
// its size without being read. A file of up to that size is read through whole, holes of a
// sparse file included: the manifest gives no size to judge it by before its digest. Throws
// DownloadError::Io for a directory and a file that cannot be opened or read.
bool file_matches_checksum(const std::filesystem::path& path, std::string_view checksum);

// Makes sure the file of `record` is present and intact in `dir` (which exists) and returns
// its path. Throws DownloadError (Io, ModelFileDownload or ChecksumMismatch).
std::filesystem::path download_model_file(const ModelMetadata& record,
                                          const std::filesystem::path& dir,
                                          const Settings& settings);

}  // namespace qor_model_downloader
