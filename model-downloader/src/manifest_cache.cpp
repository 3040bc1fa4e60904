#include "model-downloader/src/manifest_cache.h"

#include <simdjson.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>

#include "model-downloader/src/download_error.h"
#include "model-downloader/src/http_client.h"
#include "model-downloader/src/library_use.h"
#include "model-downloader/src/model_file.h"
#include "model-downloader/src/settings.h"
#include "core/qor-threads/src/jobs.h"

namespace qor_model_downloader {

namespace {

constexpr char kCacheFileName[] = ".manifest-cache.json";
constexpr char kServerUnchanged[] = "Server reported the manifest unchanged without being asked";

// One fetch of the process at a time reads the cache file, asks the server and writes the
// file: it holds the turn. A thread that waited for the turn behind another's refresh can then
// take that refresh. The lock guards the turn and the slot and is held only for a few
// instructions, never across the request or the file work. A child keeps the slot but not the
// turn: the fetch that held it goes on in the parent only.
struct ManifestCache {
  std::condition_variable turn_free;
  bool turn_taken = false;
  ManifestEntry slot;
};
using SharedManifestCache = qor_threads::ForkSafe<ManifestCache>;

void renew_in_child(ManifestCache& cache) noexcept {
  new (&cache.turn_free) std::condition_variable;
  cache.turn_taken = false;
}

SharedManifestCache& manifest_cache() {
  static auto* cache = new SharedManifestCache(&renew_in_child);
  return *cache;
}

ManifestEntry current_entry(SharedManifestCache& cache) {
  std::lock_guard lock(cache.mutex());
  return cache.value().slot;
}

ManifestEntry store_entry(SharedManifestCache& cache, ManifestEntry entry) {
  std::lock_guard lock(cache.mutex());
  cache.value().slot = entry;
  return entry;
}

// Whether this thread holds the turn: a download that a signal handler starts on it while its
// own fetch runs would otherwise wait for itself.
thread_local bool t_holds_turn = false;

constexpr char kNestedFetchText[] =
    "another download on this thread (interrupted by a signal handler) is fetching the manifest";

// This thread's turn to fetch: waits while another fetch of the process holds it, asking the
// thread's interrupt check between waits; given back when the object goes.
class FetchTurn {
 public:
  explicit FetchTurn(SharedManifestCache& cache) : cache_(cache) {
    if (t_holds_turn) throw DownloadError::manifest_download(kNestedFetchText);
    ManifestCache& c = cache.value();
    while (true) {
      {
        std::optional<qor_threads::Job::Waiting> waiting;
        if (qor_threads::Job* job = current_job()) waiting.emplace(*job);
        std::unique_lock lock(cache.mutex());
        if (!c.turn_taken) {
          c.turn_taken = true;
          break;
        }
        if (downloads_stopped()) throw DownloadError::manifest_download(kStoppedText);
        c.turn_free.wait_for(lock, kInterruptCheckInterval);
        if (!c.turn_taken) {
          c.turn_taken = true;
          break;
        }
      }
      // The check may take the interpreter lock: never with the cache's lock held.
      if (interrupt_requested()) throw DownloadInterrupted{};
    }
    t_holds_turn = true;
  }
  ~FetchTurn() {
    t_holds_turn = false;
    std::lock_guard lock(cache_.mutex());
    cache_.value().turn_taken = false;
    cache_.value().turn_free.notify_all();
  }
  FetchTurn(const FetchTurn&) = delete;
  FetchTurn& operator=(const FetchTurn&) = delete;

 private:
  SharedManifestCache& cache_;
};

bool is_header_text(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// The cache file holds the manifest and a few fields more, written compactly; anything much
// larger than the largest manifest accepted is not an entry this program wrote.
constexpr uint64_t kCacheFileLimit = 2 * kManifestBodyLimit;

// The directory's cache file entry, or none when the file is missing, not a regular file,
// unreadable, larger than the limit or does not read as an entry. Nothing here waits on a
// FIFO or reads an endless device: the turn of every fetch of the process is held meanwhile.
std::optional<CachedManifest> read_cache_file(const std::filesystem::path& path) {
  OpenedFile found = open_existing_file(path);
  if (found.kind != OpenedFile::kRegular) return std::nullopt;
  std::string text;
  bool complete = false;
  try {
    char buffer[65536];
    while (text.size() <= kCacheFileLimit) {
      ssize_t got = ::read(found.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        complete = got == 0;
        break;
      }
      text.append(buffer, static_cast<size_t>(got));
    }
  } catch (const std::bad_alloc&) {
    complete = false;
  }
  ::close(found.fd);
  if (!complete || text.size() > kCacheFileLimit) return std::nullopt;
  if (!simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
  std::optional<CachedManifest> entry;
  try {
    entry = read_cached_manifest(text);
  } catch (const JsonError&) {
    return std::nullopt;
  }
  // The stored tag goes into a request header: one that is not header text (a line break
  // would start a header of its own) means no conditional request.
  if (entry->etag && !is_header_text(*entry->etag)) entry->etag.reset();
  return entry;
}

// Replaces the cache file through a temporary file and a rename; failures leave no temporary
// file and are otherwise ignored.
void write_cache_file(const std::filesystem::path& path, const CachedManifest& entry) {
  try {
    remove_stale_temp_files(path);
    TempFile temp = create_temp_file(path);
    write_all(temp, write_cached_manifest(entry));
    (void)rename_over(temp, path);
  } catch (const DownloadError&) {
  }
}

}  // namespace

bool is_fresh(const CachedManifest& entry, uint64_t now) {
  return entry.fetched_at <= now && now - entry.fetched_at < entry.max_age;
}

std::optional<uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

CacheHeaders cache_headers(const std::vector<std::string>& cache_control,
                           const std::vector<std::string>& age,
                           const std::vector<std::string>& etag) {
  CacheHeaders headers;
  std::string joined;
  bool any = false;
  for (const std::string& value : cache_control) {
    if (!is_header_text(value)) continue;
    if (any) joined += ',';
    joined += value;
    any = true;
  }
  if (any && !joined.empty()) headers.cache_control = std::move(joined);
  if (!age.empty() && is_header_text(age.front())) {
    headers.age = parse_u64(trim_blanks(age.front())).value_or(0);
  }
  if (!etag.empty() && is_header_text(etag.front())) headers.etag = etag.front();
  return headers;
}

Lifetime lifetime(const std::optional<std::string>& cache_control, uint64_t age) {
  if (!cache_control) return {};
  std::optional<uint64_t> smallest;
  auto candidate = [&](uint64_t value) {
    if (!smallest || value < *smallest) smallest = value;
  };
  std::string_view rest = *cache_control;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view piece = trim_blanks(rest.substr(0, comma));
    if (equals_ignoring_ascii_case(piece, "no-store")) return {0, true};
    if (equals_ignoring_ascii_case(piece, "no-cache")) {
      candidate(0);
    } else if (size_t equals = piece.find('='); equals != std::string_view::npos) {
      if (equals_ignoring_ascii_case(trim_blanks(piece.substr(0, equals)), "max-age")) {
        candidate(parse_u64(trim_blanks(piece.substr(equals + 1))).value_or(0));
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!smallest) return {};
  // Subtraction only when it cannot wrap: an Age beyond the lifetime leaves nothing.
  return {*smallest > age ? *smallest - age : 0, false};
}

ManifestEntry fetch_manifest(const std::filesystem::path& dir, const ManifestEntry& stale,
                             const Settings& settings) {
  const uint64_t start = clock_seconds();
  SharedManifestCache& cache = manifest_cache();
  FetchTurn turn(cache);
  const uint64_t now = clock_seconds();
  const ManifestEntry held = current_entry(cache);

  if (stale) {
    // Stored by another call while this one waited for the turn.
    if (held && held != stale && held->fetched_at >= start) return held;
  } else if (held && is_fresh(*held, now)) {
    return held;
  }

  const std::filesystem::path cache_path = dir / kCacheFileName;
  std::optional<CachedManifest> file_entry = read_cache_file(cache_path);
  if (!stale && file_entry && is_fresh(*file_entry, now)) {
    return store_entry(cache, std::make_shared<const CachedManifest>(std::move(*file_entry)));
  }
  std::optional<std::string> conditional_tag = file_entry ? file_entry->etag : std::nullopt;

  HttpRequest request{.url = settings.base_address + "manifest.json",
                      .headers = {{"user-agent", kUserAgent}},
                      .timeout = settings.manifest_timeout,
                      .body_limit = kManifestBodyLimit};
  if (conditional_tag) request.headers.emplace_back("if-none-match", *conditional_tag);
  HttpResponse response;
  try {
    response = http_get(request, settings);
  } catch (const HttpError& e) {
    throw DownloadError::manifest_download(e.text);
  }

  CacheHeaders headers = cache_headers(response.values("cache-control"), response.values("age"),
                                       response.values("etag"));
  CachedManifest entry;
  entry.fetched_at = response.head_time;
  if (response.status == 304) {
    if (!file_entry) throw DownloadError::manifest_download(kServerUnchanged);
    entry.manifest = std::move(file_entry->manifest);
    entry.etag = headers.etag ? headers.etag : file_entry->etag;
  } else {
    if (!simdjson::validate_utf8(response.body.data(), response.body.size())) {
      throw DownloadError::manifest_download("the response body is not valid UTF-8");
    }
    try {
      entry.manifest = read_manifest(response.body);
    } catch (const JsonError& e) {
      throw DownloadError::manifest_parse(e.text);
    }
    entry.etag = headers.etag;
  }
  Lifetime life = lifetime(headers.cache_control, headers.age);
  entry.max_age = life.max_age;

  if (life.no_store) {
    ::unlink(cache_path.c_str());
  } else {
    write_cache_file(cache_path, entry);
  }
  return store_entry(cache, std::make_shared<const CachedManifest>(std::move(entry)));
}

#ifdef QOR_DOWNLOADER_TEST_OVERRIDE
void testing::clear_manifest_slot() { (void)store_entry(manifest_cache(), nullptr); }
#endif

}  // namespace qor_model_downloader
