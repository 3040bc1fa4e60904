/*
 * Sends encoded metric batches over HTTP with libcurl, driven by an asio io_context. A submitted
 * body waits in a queue until it becomes the single active transfer; curl's socket and timer
 * callbacks then queue asio waits, whose completions feed events back into curl until it reports
 * the transfer done. The result is posted to the caller's handler and the next queued body starts.
 * The client's state carries no lock, so its calls and callbacks must stay on the one thread that
 * runs the io_context. The exporter object owns the shared client, which pending waits refer to
 * only weakly.
 */
#include "core/qor-sdk-telemetry/src/otlp_exporter.h"

#include <curl/curl.h>
#include <poll.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <climits>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/qor-sdk-telemetry/src/tls.h"

#ifndef QOR_SDK_VERSION
#error "QOR_SDK_VERSION must be defined by the build"
#endif

namespace qor_sdk_telemetry::otlp {

namespace {

constexpr char kUserAgent[] = "qor-sdk-otlp-exporter/" QOR_SDK_VERSION;

// Claims every byte as handled, because returning less would make curl fail the transfer. Without
// a write function curl would print the answer to standard output.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

}  // namespace

std::string_view exporter_user_agent() { return kUserAgent; }

bool start_http_library() noexcept {
  // The static is initialised once even when several threads call at the same time, and a failure
  // is remembered for the life of the process.
  static const bool ok = [] {
    // The C library reads TZ once, at the first time conversion of the process; certificate
    // checks convert times, so that first read happens here rather than on the telemetry
    // thread.
    tzset();
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  return ok;
}

// libcurl's multi interface on an io_context. curl tells which sockets it wants watched and
// when it wants a time-out; the io_context waits for them and hands the events back.
//
// Asio's reactor is edge-triggered: readiness that arrives while no wait is queued produces no
// event later, whereas curl expects to be told of every ready socket (level-triggered). After
// every action the sockets curl watches are therefore polled once without waiting, and the
// ones found ready are acted on at once.
class CurlClient : public std::enable_shared_from_this<CurlClient> {
 public:
  CurlClient(asio::io_context& io, ExporterSettings settings)
      : io_(io), timer_(io), settings_(std::move(settings)) {}

  // Requests still pending are dropped without their handlers being called; calling cancel_all()
  // beforehand is what gets them answered. The active transfer goes first, because removing it may
  // make curl call back into `sockets_` and the timer while both still exist.
  ~CurlClient() {
    if (multi_ == nullptr) return;
    timer_.cancel();
    drop_active();
    queue_.clear();
    for (auto& [fd, socket] : sockets_) release(*socket);
    sockets_.clear();
    // curl closes its own sockets here; none of them is known to the io_context any more.
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    // With both callbacks cleared, the cleanup below cannot call into a client that is being
    // destroyed.
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(multi_);
  }

  bool init() {
    if (!start_http_library()) return false;
    const tls::TlsClientConfig tls = tls::tls_client_config();
    roots_ = tls.roots_pem + settings_.extra_roots_pem_for_tests;
    min_tls_ = tls.min_version == tls::TlsVersion::Tls1_3 ? CURL_SSLVERSION_TLSv1_3
                                                          : CURL_SSLVERSION_TLSv1_2;
    max_tls_ = tls.max_version == tls::TlsVersion::Tls1_2 ? CURL_SSLVERSION_MAX_TLSv1_2
                                                          : CURL_SSLVERSION_MAX_TLSv1_3;
    curl_slist* list = nullptr;
    auto append = [&list](const std::string& line) {
      curl_slist* next = curl_slist_append(list, line.c_str());
      // A failed append leaves the old list intact, so `list` still points to it and it can be
      // freed.
      if (next == nullptr) return false;
      list = next;
      return true;
    };
    // "Expect:" keeps the client from waiting for a 100-continue answer on larger bodies.
    bool ok = append("Content-Type: application/x-protobuf") && append("Expect:");
    for (const Header& h : settings_.headers) {
      // "Name;" is how curl sends a header whose value is empty.
      ok = ok && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // The list is owned before `ok` is tested, so a half-built one is freed too. Curl keeps only
    // the pointer, so the list has to outlive each transfer that uses it.
    headers_.reset(list);
    if (!ok) return false;
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlClient::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlClient::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return true;
  }

  const ExporterSettings& settings() const { return settings_; }
  bool busy() const { return active_ != nullptr || !queue_.empty(); }

  // Starts at once when the client is idle; otherwise the body waits its turn, first in, first
  // out. The handler runs later from the io_context, not inside this call.
  void submit(std::string body, ExportHandler done) {
    queue_.push_back(Request{std::move(body), std::move(done)});
    start_next();
  }

  // Results already posted are not touched: a request that has finished still reports its own
  // outcome.
  void cancel_all() {
    std::vector<ExportHandler> handlers;
    // The handler is taken out first, because dropping the transfer destroys it.
    if (active_) handlers.push_back(std::move(active_->done));
    drop_active();
    for (Request& r : queue_) handlers.push_back(std::move(r.done));
    queue_.clear();
    for (ExportHandler& h : handlers) {
      complete(std::move(h), ExportResult{ExportOutcome::Cancelled, 0, "export cancelled"});
    }
  }

 private:
  struct Request {
    std::string body;
    ExportHandler done;
  };
  struct Transfer {
    EasyHandle easy;
    std::string body;  // must outlive the transfer: curl reads it in place
    ExportHandler done;
  };
  // One descriptor curl has asked to have watched. Pending waits hold it by shared_ptr, so it can
  // outlive its entry in `sockets_` until their handlers have run.
  struct Socket {
    Socket(asio::io_context& io, curl_socket_t fd) : fd(fd), descriptor(io) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    // Set while a wait for that direction is queued, so that arm() does not queue a second one.
    bool waiting_in = false;
    bool waiting_out = false;
  };

  static void release(Socket& socket) {
    // curl owns the descriptor: the io_context lets go of it without closing it.
    asio::error_code ignored;
    // Cancelled waits complete with an error, and their handlers then return without touching the
    // client.
    socket.descriptor.cancel(ignored);
    (void)socket.descriptor.release();
  }

  // Posting lets the current call finish first, so a handler may submit again or destroy the
  // exporter without running inside curl or a loop over the client's state. The post captures the
  // handler and the result but not the client, so it can still run when the client is gone.
  void complete(ExportHandler done, ExportResult result) {
    if (!done) return;
    asio::post(io_, [done = std::move(done), result = std::move(result)] { done(result); });
  }

  void drop_active() {
    if (!active_) return;
    // Curl requires the easy handle to leave the multi handle before it is cleaned up, which the
    // reset does next.
    curl_multi_remove_handle(multi_, active_->easy.get());
    active_.reset();
  }

  void start_next() {
    // A request that cannot be set up is answered and the loop moves on, so one failure does not
    // hold up the rest of the queue. A started transfer fills `active_` and ends the loop.
    while (!active_ && !queue_.empty()) {
      Request request = std::move(queue_.front());
      queue_.pop_front();
      auto transfer = std::make_unique<Transfer>();
      transfer->easy.reset(curl_easy_init());
      transfer->body = std::move(request.body);
      transfer->done = std::move(request.done);
      if (!transfer->easy || !configure(*transfer)) {
        complete(std::move(transfer->done),
                 ExportResult{ExportOutcome::TransportError, 0, "could not set up the request"});
        continue;
      }
      active_ = std::move(transfer);
      // Adding the handle does not run the transfer yet: curl asks for a time-out through
      // on_timer(), and its expiry drives the first action.
      if (curl_multi_add_handle(multi_, active_->easy.get()) != CURLM_OK) {
        ExportHandler done = std::move(active_->done);
        active_.reset();
        complete(std::move(done),
                 ExportResult{ExportOutcome::TransportError, 0, "could not start the request"});
      }
    }
  }

  bool configure(Transfer& t) {
    CURL* e = t.easy.get();
    // `long` may be narrower than the duration's count, so a value that does not fit is held at
    // LONG_MAX instead of wrapping.
    const long timeout_ms = settings_.timeout.count() > LONG_MAX
                                ? LONG_MAX
                                : static_cast<long>(settings_.timeout.count());
    // NOCOPY makes curl read the certificates in place, so `roots_` must stay unchanged for as
    // long as a handle uses it.
    curl_blob roots{roots_.data(), roots_.size(), CURL_BLOB_NOCOPY};
    bool ok = true;
    // `ok` stays false after the first refused option, and start_next() then reports the request
    // as failed without sending it.
    auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(e, CURLOPT_URL, settings_.endpoint.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    set(curl_easy_setopt(e, CURLOPT_POST, 1L));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data()));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size())));
    set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_.get()));
    set(curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent));
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms));
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    // Always set, empty included: an unset proxy or no-proxy list makes the library read the
    // proxy variables from the environment at every request, on this thread.
    set(curl_easy_setopt(e, CURLOPT_PROXY, settings_.proxy.c_str()));
    set(curl_easy_setopt(e, CURLOPT_NOPROXY, settings_.no_proxy.c_str()));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard_body));
    // Trust: the built-in roots only. Clearing the file and directory keeps the library from
    // falling back to the system's certificate store.
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(e, CURLOPT_SSLVERSION, min_tls_ | max_tls_));
    set(curl_easy_setopt(e, CURLOPT_CAINFO, nullptr));
    set(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
    set(curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots));
    set(curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, min_tls_ | max_tls_));
    set(curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr));
    set(curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr));
    set(curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &roots));
    return ok;
  }

  // ---- curl's callbacks (called from inside curl, on the io_context's thread) ----

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<CurlClient*>(userp);
    if (what == CURL_POLL_REMOVE) {
      auto it = self->sockets_.find(fd);
      if (it != self->sockets_.end()) {
        release(*it->second);
        self->sockets_.erase(it);
      }
      return 0;
    }
    std::shared_ptr<Socket>& socket = self->sockets_[fd];
    if (!socket) {
      socket = std::make_shared<Socket>(self->io_, fd);
      asio::error_code error;
      socket->descriptor.assign(fd, error);
      if (error) {
        self->sockets_.erase(fd);
        return -1;  // curl fails the transfer
      }
    }
    socket->want = what;
    // Only waits and a check are queued here: acting on the socket at once would re-enter curl
    // from its own callback.
    self->arm(socket);
    self->schedule_level_check();
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<CurlClient*>(userp);
    self->timer_.cancel();
    // A negative value means curl wants no timer. Zero still goes through the io_context, since
    // curl must not be called from inside its callback.
    if (timeout_ms < 0) return 0;
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([weak = self->weak_from_this()](const asio::error_code& error) {
      if (error) return;
      if (auto client = weak.lock()) client->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // ---- events ----

  void arm(const std::shared_ptr<Socket>& socket) {
    // Each wait reports once, so act() arms the sockets again after every action. CURL_POLL_INOUT
    // carries both bits and asks for both waits.
    auto weak = weak_from_this();
    if ((socket->want & CURL_POLL_IN) != 0 && !socket->waiting_in) {
      socket->waiting_in = true;
      socket->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                    [weak, socket](const asio::error_code& error) {
                                      socket->waiting_in = false;
                                      if (error) return;
                                      if (auto client = weak.lock())
                                        client->on_ready(socket, CURL_CSELECT_IN);
                                    });
    }
    if ((socket->want & CURL_POLL_OUT) != 0 && !socket->waiting_out) {
      socket->waiting_out = true;
      socket->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                    [weak, socket](const asio::error_code& error) {
                                      socket->waiting_out = false;
                                      if (error) return;
                                      if (auto client = weak.lock())
                                        client->on_ready(socket, CURL_CSELECT_OUT);
                                    });
    }
  }

  void on_ready(const std::shared_ptr<Socket>& socket, int event) {
    // Curl may have closed the descriptor and received the same number for a new connection;
    // comparing the Socket objects keeps an old event from reaching the new one.
    auto it = sockets_.find(socket->fd);
    if (it == sockets_.end() || it->second != socket) return;  // curl has let go of it
    act(socket->fd, event);
  }

  void act(curl_socket_t fd, int events) {
    auto keep = shared_from_this();  // a completion may drop the last outside reference
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    finish_transfers();
    for (auto& [_, socket] : sockets_) arm(socket);
    schedule_level_check();
  }

  void schedule_level_check() {
    // However many sockets change during one action, a single check is queued.
    if (level_check_posted_) return;
    level_check_posted_ = true;
    asio::post(io_, [weak = weak_from_this()] {
      if (auto client = weak.lock()) client->level_check();
    });
  }

  void level_check() {
    // Cleared first, so that the actions below can post the next check.
    level_check_posted_ = false;
    std::vector<pollfd> fds;
    for (const auto& [fd, socket] : sockets_) {
      short events = 0;
      if ((socket->want & CURL_POLL_IN) != 0) events |= POLLIN;
      if ((socket->want & CURL_POLL_OUT) != 0) events |= POLLOUT;
      if (events != 0) fds.push_back(pollfd{fd, events, 0});
    }
    // When nothing is ready no further check is posted, so the chain ends here and an idle client
    // does not spin.
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
    // Each action posts a fresh check, so ready sockets are served until none is left.
    for (const pollfd& p : fds) {
      int events = 0;
      if ((p.revents & POLLIN) != 0) events |= CURL_CSELECT_IN;
      if ((p.revents & POLLOUT) != 0) events |= CURL_CSELECT_OUT;
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) events |= CURL_CSELECT_ERR;
      // An earlier action in this loop may have made curl drop the descriptor, so it is looked up
      // again. `fds` is a separate copy, which lets act() change `sockets_` meanwhile.
      if (events != 0 && sockets_.count(p.fd) != 0) act(p.fd, events);
    }
  }

  void finish_transfers() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE || !active_ || message->easy_handle != active_->easy.get()) {
        continue;
      }
      // The message becomes invalid once its handle is removed, so the result and the status are
      // read before drop_active().
      const CURLcode code = message->data.result;
      ExportResult result;
      if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(active_->easy.get(), CURLINFO_RESPONSE_CODE, &status);
        result.http_status = status;
        // Redirects are not followed, so a 302 is reported as HttpError just like a 404 or 503.
        if (status >= 200 && status <= 299) {
          result.outcome = ExportOutcome::Success;
          result.message = "exported";
        } else {
          result.outcome = ExportOutcome::HttpError;
          result.message = "the collector answered with HTTP status " + std::to_string(status);
        }
      } else {
        result.outcome = code == CURLE_OPERATION_TIMEDOUT ? ExportOutcome::TimedOut
                                                          : ExportOutcome::TransportError;
        result.message = curl_easy_strerror(code);  // fixed text of the library
      }
      ExportHandler done = std::move(active_->done);
      drop_active();
      complete(std::move(done), std::move(result));
    }
    start_next();
  }

  asio::io_context& io_;
  asio::steady_timer timer_;
  ExporterSettings settings_;
  std::string roots_;
  // Curl takes both limits in one option value, the minimum in the low bits and the maximum in the
  // high bits, which is why configure() joins them with |.
  long min_tls_ = CURL_SSLVERSION_TLSv1_2;
  long max_tls_ = CURL_SSLVERSION_MAX_TLSv1_3;
  HeaderList headers_;
  CURLM* multi_ = nullptr;
  std::map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  bool level_check_posted_ = false;
  // The one transfer handed to curl, or null when idle; later requests stay in `queue_` until it
  // has finished.
  std::unique_ptr<Transfer> active_;
  std::deque<Request> queue_;
};

OtlpExporter::OtlpExporter(std::shared_ptr<CurlClient> client) : client_(std::move(client)) {}
OtlpExporter::~OtlpExporter() = default;

std::unique_ptr<OtlpExporter> OtlpExporter::create(asio::io_context& io,
                                                   ExporterSettings settings) {
  // The client has to be owned by a shared_ptr before any request starts, since the timer and
  // socket waits reach it through weak_from_this().
  auto client = std::make_shared<CurlClient>(io, std::move(settings));
  if (!client->init()) return nullptr;
  return std::unique_ptr<OtlpExporter>(new OtlpExporter(std::move(client)));
}

void OtlpExporter::export_request(std::string body, ExportHandler done) {
  client_->submit(std::move(body), std::move(done));
}

void OtlpExporter::cancel_all() { client_->cancel_all(); }
bool OtlpExporter::busy() const { return client_->busy(); }
const ExporterSettings& OtlpExporter::settings() const { return client_->settings(); }

// Settings that already hold an error pass it through unchanged. A client that cannot be
// initialised, for example because curl's process-wide start-up failed, becomes
// HttpClientUnavailable.
std::variant<std::unique_ptr<OtlpExporter>, ExporterBuildError> build_otlp_exporter(
    asio::io_context& io, std::variant<ExporterSettings, ExporterBuildError> settings) {
  if (auto* error = std::get_if<ExporterBuildError>(&settings)) return *error;
  auto exporter = OtlpExporter::create(io, std::move(std::get<ExporterSettings>(settings)));
  if (!exporter) return ExporterBuildError::HttpClientUnavailable;
  return exporter;
}

}  // namespace qor_sdk_telemetry::otlp
