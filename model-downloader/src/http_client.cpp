#include "model-downloader/src/http_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/qor-root-certificates/src/root_certificates.h"
#include "model-downloader/src/library_use.h"

namespace qor_model_downloader {

namespace {

struct EasyCleanup {
  void operator()(CURL* curl) const noexcept { curl_easy_cleanup(curl); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct SlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

std::string limit_text(uint64_t limit) {
  return "the response body is larger than request limit: " + std::to_string(limit);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

struct Transfer {
  CURL* curl = nullptr;
  uint64_t body_limit = UINT64_MAX;
  HttpResponse response;
  bool over_limit = false;
  long failed_status = 0;
  // Set by the blank line that ends a response's head: header lines after it are the chunked
  // body's trailer fields, which the response's head does not include.
  bool head_done = false;
  // Whether any status line arrived, and the last one's code (a redirect is a 3xx).
  bool any_status_line = false;
  long last_status = 0;
};

// The code of a status line "HTTP/x[.y] NNN ...", or 0.
long status_of(std::string_view line) {
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return 0;
  long code = 0;
  for (size_t i = blank + 1; i < blank + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim answer): only the last one's fields count.
    transfer->response.headers.clear();
    transfer->head_done = false;
    transfer->any_status_line = true;
    transfer->last_status = status_of(line);
  } else if (transfer->head_done) {
    // A trailer field (or the blank line after them): not part of the head.
  } else if (trim(line).empty()) {
    transfer->head_done = true;
    transfer->response.head_time = clock_seconds();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(trim(line.substr(0, colon)));
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    transfer->response.headers.emplace_back(std::move(name),
                                            std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  if (transfer->response.body.empty()) {
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400 && status <= 599) {
      transfer->failed_status = status;
      return 0;  // the body of a failed request is not read
    }
  }
  if (bytes > transfer->body_limit - transfer->response.body.size()) {
    transfer->over_limit = true;
    std::string().swap(transfer->response.body);
    return 0;
  }
  transfer->response.body.append(data, bytes);
  return bytes;
}

// The transfer on a multi handle of its own rather than through curl_easy_perform, so that it
// waits for the network in slices: between them it asks whether it must end (downloads were
// stopped, or the caller's interrupt check says so), and stopping the downloads wakes it at
// once. Throws HttpError when stopped, DownloadInterrupted when interrupted.
CURLcode perform(CURL* easy, LibraryUse& use) {
  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    throw HttpError{"the HTTP client could not be created"};
  }
  // Detached before the multi handle is cleaned up; the easy handle is freed after both. In a
  // child forked on this thread the handles are the parent's transfer: they are left as they
  // are, since cleaning them up would end the parent's connection.
  struct Attached {
    std::unique_ptr<CURLM, MultiCleanup>& multi;
    CURL* easy;
    LibraryUse& use;
    ~Attached() {
      use.wake_on_stop(nullptr);
      if (use.forked_away()) {
        (void)multi.release();
        return;
      }
      curl_multi_remove_handle(multi.get(), easy);
    }
  } attached{multi, easy, use};
  use.wake_on_stop(multi.get());

  const int slice_ms = static_cast<int>(use.wait_slice().count());
  int running = 1;
  while (true) {
    CURLMcode code = curl_multi_perform(multi.get(), &running);
    if (code == CURLM_OK && running != 0) {
      switch (use.stop_requested()) {
        case LibraryUse::Stop::kNone: break;
        case LibraryUse::Stop::kStopped: throw HttpError{kStoppedText};
        case LibraryUse::Stop::kInterrupted: throw DownloadInterrupted{};
        case LibraryUse::Stop::kForkedAway: throw DownloadForkedAway{};
      }
      LibraryUse::Idle waiting(use);
      code = curl_multi_poll(multi.get(), nullptr, 0, slice_ms, nullptr);
    }
    if (code != CURLM_OK) {
      throw HttpError{std::string("the HTTP client failed: ") + curl_multi_strerror(code)};
    }
    if (running == 0) break;
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
  }
  throw HttpError{"the HTTP client ended the transfer without a result"};
}

const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::vector<std::string> HttpResponse::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const auto& [field, value] : headers) {
    if (field == name) found.push_back(value);
  }
  return found;
}

std::string proxy_from_environment() {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    if (const char* value = env_value(name)) return value;
  }
  return {};
}

HttpResponse http_get(const HttpRequest& request, const Settings& settings) {
  // Held until the client is freed: the process's exit waits for it (bounded) before the TLS
  // library's clean-up runs.
  LibraryUse use;
  if (use.refusal() != nullptr) throw HttpError{use.refusal()};
  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl) throw HttpError{"the HTTP client could not be created"};
  CURL* c = curl.get();
  // A child forked on this thread during the transfer leaves the parent's handle alone.
  struct LeaveInChild {
    std::unique_ptr<CURL, EasyCleanup>& curl;
    LibraryUse& use;
    ~LeaveInChild() {
      if (use.forked_away()) (void)curl.release();
    }
  } leave_in_child{curl, use};

  std::unique_ptr<curl_slist, SlistFree> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (extended == nullptr) throw HttpError{"out of memory for the request headers"};
    (void)headers.release();
    headers.reset(extended);
  }

  Transfer transfer;
  transfer.curl = c;
  transfer.body_limit = request.body_limit;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Trust: the built-in roots, the same as the metrics export's; clearing the file and the
  // directory keeps the library from falling back to the system's certificate store. A test
  // build's authority replaces them.
  const std::string_view roots = qor_root_certificates::builtin_roots_pem();
  curl_blob builtin{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, nullptr);
  if (settings.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &builtin);
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO_BLOB, &builtin);
  } else {
    curl_easy_setopt(c, CURLOPT_CAINFO, settings.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, settings.ca_file.c_str());
  }
  // The settings' proxy alone is used: an empty text means none and keeps libcurl from reading
  // the environment itself, and an empty exception list keeps NO_PROXY out of it.
  curl_easy_setopt(c, CURLOPT_PROXY, settings.proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.low_speed_window.count()));
  if (request.timeout)
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(request.timeout->count()));
  if (request.body_limit < static_cast<uint64_t>(INT64_MAX)) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_limit));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  CURLcode result = perform(c, use);
  if (transfer.failed_status != 0)
    throw HttpError{"http status: " + std::to_string(transfer.failed_status)};
  if (transfer.over_limit || result == CURLE_FILESIZE_EXCEEDED) {
    throw HttpError{limit_text(request.body_limit)};
  }
  if (result != CURLE_OK) {
    // The first address is https, so only a redirect can lead to another scheme. The same
    // code also reports a reply without a status line (an HTTP/0.9 answer, or no HTTP at all).
    if (result == CURLE_UNSUPPORTED_PROTOCOL && transfer.last_status >= 300 &&
        transfer.last_status <= 399) {
      throw HttpError{"redirect to an address other than https refused"};
    }
    if (!transfer.any_status_line &&
        (result == CURLE_UNSUPPORTED_PROTOCOL || result == CURLE_WEIRD_SERVER_REPLY)) {
      throw HttpError{"request to " + request.url +
                      " failed: the reply is not HTTP (no status line)"};
    }
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    throw HttpError{"request to " + request.url + " failed: " + text};
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  long status = transfer.response.status;
  if (status >= 400 && status <= 599) throw HttpError{"http status: " + std::to_string(status)};
  return std::move(transfer.response);
}

}  // namespace qor_model_downloader
