#include "model-downloader/src/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "model-downloader/src/download_error.h"
#include "model-downloader/src/http_client.h"

namespace qor_model_downloader {

namespace {

constexpr char kCacheFileName[] = ".manifest-cache.json";
constexpr std::string_view kTempSuffix = ".download";

std::atomic<uint64_t> temp_counter{0};

[[noreturn]] void throw_errno(int error) {
  throw DownloadError::io(std::strerror(error));
}

// Text of a file name's bytes, each sequence that is not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    bool valid = length != 0 && i + length <= bytes.size();
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    }
    if (valid && length > 1) {
      uint32_t cp = b & (0x7F >> length);
      for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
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

// Something exists at `path` (following links; a dangling link counts as nothing, so the
// rename replaces it). An error other than absence counts as present, for the read to report.
bool present(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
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

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name == kCacheFileName) return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  return !name.ends_with(kTempSuffix);
}

bool is_safe_server_path(std::string_view file) {
  if (file.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = file.find('/', start);
    std::string_view segment = file.substr(start, slash == std::string_view::npos ? file.npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    for (char c : segment) {
      auto byte = static_cast<unsigned char>(c);
      if (byte <= 0x20 || byte == 0x7F || c == '\\' || c == '?' || c == '#' || c == '%') return false;
    }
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

TempFile create_temp_file(const std::filesystem::path& path) {
  // Each name carries this process's id and a fresh counter value; one that exists anyway
  // (left by a process of the same id, or planted) is skipped, a bounded number of times.
  constexpr int kAttempts = 100;
  int error = EEXIST;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path temp = temp_download_path(path);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return TempFile{fd, std::move(temp)};
    error = errno;
    if (error != EEXIST && error != EINTR) break;
  }
  throw_errno(error);
}

void write_and_close(TempFile& file, std::string_view data) {
  int error = 0;
  while (!data.empty() && error == 0) {
    ssize_t written = ::write(file.fd, data.data(), data.size());
    if (written < 0) {
      if (errno != EINTR) error = errno;
    } else {
      data.remove_prefix(static_cast<size_t>(written));
    }
  }
  // The file is moved over the target only after it reached the disk.
  if (error == 0 && ::fsync(file.fd) != 0) error = errno;
  if (::close(file.fd) != 0 && error == 0) error = errno;
  file.fd = -1;
  if (error != 0) throw_errno(error);
}

std::string file_sha256(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno);
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    throw DownloadError::io("SHA-256 is not available");
  }
  unsigned char buffer[8192];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      throw_errno(error);
    }
    if (got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(got));
  }
  ::close(fd);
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

bool file_matches_checksum(const std::filesystem::path& path, std::string_view checksum) {
  std::string digest = file_sha256(path);
  return equal_ignoring_ascii_case(digest, checksum);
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
  if (present(target) && file_matches_checksum(target, record.checksum)) return target;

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

  TempFile temp = create_temp_file(target);
  // Whatever ends the call from here on, the temporary file does not outlive it unless it
  // became the target.
  struct RemoveUnlessKept {
    const std::filesystem::path& path;
    bool kept = false;
    ~RemoveUnlessKept() {
      if (!kept) remove_quietly(path);
    }
  } guard{temp.path};
  write_and_close(temp, response.body);
  std::string().swap(response.body);

  if (!file_matches_checksum(temp.path, record.checksum)) throw DownloadError::checksum_mismatch();
  // Another writer may have finished meanwhile; its verified file is as good as this one.
  if (present(target) && file_matches_checksum(target, record.checksum)) return target;
  if (::rename(temp.path.c_str(), target.c_str()) == 0) {
    guard.kept = true;
    return target;
  }
  int rename_error = errno;
  if (present(target) && file_matches_checksum(target, record.checksum)) return target;
  throw_errno(rename_error);
}

}  // namespace qor_model_downloader
