#include "model-downloader/src/model_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "model-downloader/src/download_error.h"
#include "model-downloader/src/http_client.h"
#include "model-downloader/src/library_use.h"
#include "core/qor-threads/src/jobs.h"

namespace qor_model_downloader {

namespace {

constexpr char kCacheFileName[] = ".manifest-cache.json";
constexpr std::string_view kTempSuffix = ".download";

std::atomic<uint64_t> temp_counter{0};

[[noreturn]] void throw_errno(int error) { throw DownloadError::io(std::strerror(error)); }

// Text of a file name's bytes, each sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    size_t length = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
    bool valid = length != 0 && i + length <= bytes.size();
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    }
    if (valid && length > 1) {
      uint32_t cp = b & (0x7F >> length);
      for (size_t k = 1; k < length; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

struct MdFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment as a server that decodes percent escapes sees it; nullopt for a broken
// escape, or one that decodes to a byte that would end or split the segment there ("/", "\",
// NUL and the other control characters).
std::optional<std::string> decoded_segment(std::string_view segment) {
  std::string out;
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    if (i + 2 >= segment.size()) return std::nullopt;
    int high = hex_value(segment[i + 1]), low = hex_value(segment[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    auto byte = static_cast<unsigned char>(high * 16 + low);
    if (byte < 0x20 || byte == 0x7F || byte == '/' || byte == '\\') return std::nullopt;
    out += static_cast<char>(byte);
    i += 2;
  }
  return out;
}

// Bytes a location may carry as written: printable ASCII without blanks, backslashes and
// fragment marks (a fragment is never sent, so a location with one is not what it says).
bool is_location_byte(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte < 0x7F && c != '\\' && c != '#';
}

// How long an unlocked temporary file named for a running process is left alone. A writer
// holds its file's lock from just after creating it until it has renamed or removed it, so
// such a file is either caught in the moment before the lock, or was left by an ended process
// whose id has been given to another one since.
constexpr std::chrono::minutes kUnlockedWriterGrace{10};

// A leftover of the same target: "{name}.{digits}.{digits}.download".
std::optional<pid_t> leftover_writer(std::string_view entry, std::string_view prefix) {
  if (!entry.starts_with(prefix) || !entry.ends_with(kTempSuffix)) return std::nullopt;
  entry.remove_prefix(prefix.size());
  entry.remove_suffix(kTempSuffix.size());
  size_t dot = entry.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == entry.size()) return std::nullopt;
  uint64_t pid = 0;
  for (size_t i = 0; i < entry.size(); ++i) {
    char c = entry[i];
    if (i == dot) continue;
    if (c < '0' || c > '9') return std::nullopt;
    if (i < dot && pid < (uint64_t{1} << 32)) pid = pid * 10 + static_cast<uint64_t>(c - '0');
  }
  if (pid == 0 || pid >= (uint64_t{1} << 31)) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool process_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// flock's answers on a file system that keeps no locks (a mount without a lock manager, some
// network and user-space file systems). The lock is advisory: its absence is no failure.
bool is_lock_unsupported(int error) {
  if (error == ENOTSUP) return true;  // the same number as EOPNOTSUPP on Linux
  return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the name still holds the open file.
bool name_holds(const std::filesystem::path& path, int fd) {
  struct stat named, opened;
  return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 &&
         same_file(named, opened);
}

// The temporary files this process has open, by descriptor and file identity: its own cleanup
// passes over them whatever their names say. A process id in a name tells nothing about this
// process's files (a container's entry point is process 1 in every run). The lock is held for
// a few instructions.
struct OpenTempFile {
  int fd;
  dev_t dev;
  ino_t ino;
};
using OpenTempFiles = qor_threads::ForkSafe<std::vector<OpenTempFile>>;

OpenTempFiles& open_temp_files() {
  static auto* files = new OpenTempFiles;
  return *files;
}

void remember_open_temp_file(int fd, const struct stat& info) {
  OpenTempFiles& files = open_temp_files();
  std::lock_guard lock(files.mutex());
  files.value().push_back({fd, info.st_dev, info.st_ino});
}

void forget_open_temp_file(int fd) {
  OpenTempFiles& files = open_temp_files();
  std::lock_guard lock(files.mutex());
  std::erase_if(files.value(), [fd](const OpenTempFile& entry) { return entry.fd == fd; });
}

bool is_open_temp_file(const struct stat& info) {
  OpenTempFiles& files = open_temp_files();
  std::lock_guard lock(files.mutex());
  return std::any_of(files.value().begin(), files.value().end(), [&](const OpenTempFile& entry) {
    return entry.dev == info.st_dev && entry.ino == info.st_ino;
  });
}

}  // namespace

OpenedFile open_existing_file(const std::filesystem::path& path) {
  // O_NOFOLLOW: a link is never what the downloader stored. O_NONBLOCK: opening a FIFO or a
  // device must not wait for a peer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (error == ENOENT || error == ENOTDIR) return {OpenedFile::kNothing, -1, error};
    // ELOOP: a link. ENXIO: a socket, or a device whose driver is absent; neither is a file
    // this program stored, and a rename replaces it like a FIFO.
    if (error == ELOOP || error == ENXIO) return {OpenedFile::kOther, -1, error};
    return {OpenedFile::kFailed, -1, error};
  }
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    return {OpenedFile::kFailed, -1, error};
  }
  if (S_ISREG(info.st_mode)) {
    // Reads of a regular file never wait on a peer; plain blocking reads from here on, so no
    // file system can answer one with EAGAIN.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return {OpenedFile::kRegular, fd, 0, static_cast<uint64_t>(info.st_size)};
  }
  ::close(fd);
  if (S_ISDIR(info.st_mode)) return {OpenedFile::kFailed, -1, EISDIR};
  return {OpenedFile::kOther, -1, 0};
}

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name == kCacheFileName) return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  return !name.ends_with(kTempSuffix);
}

bool is_safe_server_path(std::string_view file) {
  // The query is sent as written (signed locations carry their token there); only the path
  // before it decides where the request goes.
  const size_t query = file.find('?');
  for (char c : file) {
    if (!is_location_byte(c)) return false;
  }
  std::string_view path = file.substr(0, query);
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    std::optional<std::string> decoded = decoded_segment(segment);
    if (!decoded || decoded->empty() || *decoded == "." || *decoded == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::filesystem::path temp_download_path(const std::filesystem::path& path) {
  uint64_t counter = temp_counter.fetch_add(1);
  std::string name = lossy_utf8(path.filename().native()) + "." + std::to_string(::getpid()) + "." +
                     std::to_string(counter) + std::string(kTempSuffix);
  return path.parent_path() / name;
}

TempFile::TempFile(int fd, std::filesystem::path path)
    : fd_(fd), path_(std::move(path)), owner_(::getpid()) {}

TempFile::~TempFile() {
  if (fd_ < 0) return;
  // Removed before it is unlocked: no other process ever finds it unlocked under its name.
  // Only this file is removed, never another that has taken its name, and only by its writer.
  if (!kept_ && owner_ == ::getpid() && name_holds(path_, fd_)) remove_quietly(path_);
  forget_open_temp_file(fd_);
  ::close(fd_);
}

TempFile create_temp_file(const std::filesystem::path& path) {
  // Each name carries this process's id and a fresh counter value; one that exists anyway
  // (left by a process of the same id, or planted) is skipped, a bounded number of times.
  constexpr int kAttempts = 100;
  int error = EEXIST;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path temp = temp_download_path(path);
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = errno;
      if (error != EEXIST && error != EINTR) break;
      continue;
    }
    // The lock marks a live writer for remove_stale_temp_files. Only a cleaner that is
    // looking at this very file can hold it now; the name is then given up for the next. A
    // file system without locks leaves the file unlocked: the cleanup judges it by its
    // writer's id and its age then.
    const int lock_error = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    if (lock_error != 0 && !is_lock_unsupported(lock_error)) {
      error = lock_error;
      if (name_holds(temp, fd)) remove_quietly(temp);
      ::close(fd);
      if (error != EWOULDBLOCK && error != EINTR) break;
      continue;
    }
    // A cleaner that found the file before the lock may have removed it, and another file may
    // stand at the name since: this one is then no file under any name.
    struct stat opened, named;
    if (::fstat(fd, &opened) != 0) {
      error = errno;
      ::close(fd);
      break;
    }
    if (::lstat(temp.c_str(), &named) != 0 || !same_file(opened, named)) {
      error = ENOENT;
      ::close(fd);
      continue;
    }
    remember_open_temp_file(fd, opened);
    return TempFile(fd, std::move(temp));
  }
  throw_errno(error);
}

void write_all(const TempFile& file, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(file.fd(), data.data(), data.size());
    if (written < 0) {
      if (errno != EINTR) throw_errno(errno);
    } else {
      data.remove_prefix(static_cast<size_t>(written));
    }
  }
  // The file is moved over the target only after it reached the disk.
  if (::fsync(file.fd()) != 0) throw_errno(errno);
}

bool rename_over(TempFile& file, const std::filesystem::path& target) {
  if (::rename(file.path().c_str(), target.c_str()) != 0) return false;
  file.keep();
  if (!name_holds(target, file.fd())) throw DownloadError::io(kReplacedText);
  return true;
}

namespace {

// Whether the open temporary file of `writer` was left by a download that no longer runs. A
// lock it takes stays on the file until the descriptor is closed.
bool is_left_over(int fd, pid_t writer, std::chrono::system_clock::time_point now) {
  struct stat info;
  // This process's running downloads, whatever id their names carry.
  if (::fstat(fd, &info) != 0 || is_open_temp_file(info)) return false;
  // A live writer holds the lock until its file is renamed or removed. Where no lock can be
  // taken, a writer is told from a leftover by its process id and its age alone.
  const bool unlocked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (!unlocked && !is_lock_unsupported(errno)) return false;
  if (::fstat(fd, &info) != 0) return false;
  const auto changed =
      std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec));
  const bool old = now - changed > kUnlockedWriterGrace;
  const bool gone = process_is_gone(writer);
  return unlocked ? gone || old : gone && old;
}

}  // namespace

void remove_stale_temp_files(const std::filesystem::path& target) {
  const std::string prefix = lossy_utf8(target.filename().native()) + ".";
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(listing)) {
    std::optional<pid_t> writer = leftover_writer(entry->d_name, prefix);
    if (!writer) continue;
    const std::filesystem::path path = dir / entry->d_name;
    OpenedFile found = open_existing_file(path);
    if (found.kind != OpenedFile::kRegular) continue;
    // Still the file that was judged: a writer that renamed it away meanwhile left another one
    // (or none) under the name.
    if (is_left_over(found.fd, *writer, now) && name_holds(path, found.fd)) remove_quietly(path);
    ::close(found.fd);
  }
}

namespace {

// SHA-256 of an open file, read from its start in 8192-byte pieces whatever its offset.
std::string sha256_of(int fd) {
  // The digest runs inside the TLS library's crypto part: the process's exit waits for it to
  // leave, and stopped downloads end it at the next piece.
  LibraryUse use;
  if (use.refusal() != nullptr) throw DownloadError::io(use.refusal());
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw DownloadError::io("SHA-256 is not available");
  }
  unsigned char buffer[8192];
  off_t offset = 0;
  while (true) {
    ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    if (got == 0) break;
    offset += got;
    switch (use.stop_requested()) {
      case LibraryUse::Stop::kNone: break;
      case LibraryUse::Stop::kStopped: throw DownloadError::io(kStoppedText);
      case LibraryUse::Stop::kInterrupted: throw DownloadInterrupted{};
      case LibraryUse::Stop::kForkedAway: throw DownloadForkedAway{};
    }
    EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

// SHA-256 of a file opened here; closes it.
std::string sha256_closing(int fd) {
  try {
    std::string digest = sha256_of(fd);
    ::close(fd);
    return digest;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

// The digest of the regular file at `path`; nullopt when nothing, something other than a
// regular file or a directory, or a file larger than a model file may be (judged by its size,
// unread), is there. Throws DownloadError::Io for a directory and for a file that cannot be
// opened or read.
std::optional<std::string> regular_file_sha256(const std::filesystem::path& path) {
  OpenedFile found = open_existing_file(path);
  switch (found.kind) {
    case OpenedFile::kRegular:
      if (found.size > kModelFileBodyLimit) {
        ::close(found.fd);
        return std::nullopt;
      }
      return sha256_closing(found.fd);
    case OpenedFile::kFailed: throw_errno(found.error);
    case OpenedFile::kNothing:
    case OpenedFile::kOther: break;
  }
  return std::nullopt;
}

// Whether the file at `target` matches; one that does not is removed, if the name still holds
// it (another may have been put there since).
bool keep_if_verified(const std::filesystem::path& target, std::string_view checksum) {
  OpenedFile found = open_existing_file(target);
  if (found.kind != OpenedFile::kRegular) return false;
  bool matches = false;
  try {
    matches = found.size <= kModelFileBodyLimit &&
              equal_ignoring_ascii_case(sha256_of(found.fd), checksum);
  } catch (...) {
    ::close(found.fd);
    throw;
  }
  if (!matches && name_holds(target, found.fd)) remove_quietly(target);
  ::close(found.fd);
  return matches;
}

}  // namespace

std::string file_sha256(const std::filesystem::path& path) {
  OpenedFile found = open_existing_file(path);
  if (found.kind == OpenedFile::kRegular) return sha256_closing(found.fd);
  if (found.error != 0) throw_errno(found.error);
  throw DownloadError::io("not a regular file");
}

bool file_matches_checksum(const std::filesystem::path& path, std::string_view checksum) {
  std::optional<std::string> digest = regular_file_sha256(path);
  return digest && equal_ignoring_ascii_case(*digest, checksum);
}

bool written_file_matches_checksum(const TempFile& file, std::string_view checksum) {
  return equal_ignoring_ascii_case(sha256_of(file.fd()), checksum);
}

std::filesystem::path download_model_file(const ModelMetadata& record,
                                          const std::filesystem::path& dir,
                                          const Settings& settings) {
  if (!is_plain_file_name(record.filename)) {
    throw DownloadError::model_file_download("the manifest's file name `" + record.filename +
                                             "` is not a single plain file name");
  }
  if (!is_safe_server_path(record.file)) {
    throw DownloadError::model_file_download("the manifest's file location `" + record.file +
                                             "` does not stay below the artifact address");
  }
  std::filesystem::path target = dir / record.filename;
  // Interrupted downloads of other processes leave their temporary files behind; every call
  // that finds them clears them, also one that finds the target intact.
  remove_stale_temp_files(target);
  // Only a regular file can match; a link, FIFO, socket or device at the name is replaced by
  // the rename below like any other stale content (the rename replaces the name, never what a
  // link points to). A directory there cannot be replaced and fails the call.
  if (file_matches_checksum(target, record.checksum)) return target;

  HttpResponse response;
  try {
    HttpRequest request{.url = settings.base_address + record.file,
                        .headers = {{"user-agent", kUserAgent}},
                        .timeout = std::nullopt,
                        .body_limit = kModelFileBodyLimit};
    response = http_get(request, settings);
  } catch (const HttpError& e) {
    throw DownloadError::model_file_download(e.text);
  }

  // Whatever ends the call from here on, the temporary file does not outlive it unless it
  // became the target.
  TempFile temp = create_temp_file(target);
  write_all(temp, response.body);
  std::string().swap(response.body);

  if (!written_file_matches_checksum(temp, record.checksum)) {
    throw DownloadError::checksum_mismatch();
  }
  // Another writer may have finished meanwhile; its verified file is as good as this one.
  if (file_matches_checksum(target, record.checksum)) return target;
  try {
    if (rename_over(temp, target)) return target;
  } catch (const DownloadError&) {
    // Another file was published instead of the one hashed. It may be another writer's
    // verified one, renamed over this one since; anything else is taken back out.
    if (keep_if_verified(target, record.checksum)) return target;
    throw;
  }
  int rename_error = errno;
  if (file_matches_checksum(target, record.checksum)) return target;
  throw_errno(rename_error);
}

}  // namespace qor_model_downloader
