#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "model-downloader/src/download.h"
#include "model-downloader/src/http_client.h"
#include "model-downloader/src/library_use.h"
#include "model-downloader/src/settings.h"

namespace qor_model_downloader {
namespace {

// A TCP listener on 127.0.0.1 that never answers: a TLS client connects (the kernel completes
// the connection in the backlog) and then waits for the server's first message until its
// connect time-out of 30 s.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listener on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() {
    if (accepted_ >= 0) ::close(accepted_);
    ::close(fd_);
  }
  // Waits for the client's connection.
  void accept_one() { accepted_ = ::accept(fd_, nullptr, nullptr); }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  HttpRequest manifest_request() const {
    HttpRequest request;
    request.url = base() + "manifest.json";
    return request;
  }

 private:
  int fd_ = -1;
  int accepted_ = -1;
  int port_ = 0;
};

// The check is asked on the requesting thread while the request waits for the server; its yes
// ends the request as interrupted, not as a failure at the time-out.
TEST(Interrupt, CheckEndsARequestWaitingForTheServer) {
  SilentServer server;
  const std::thread::id caller = std::this_thread::get_id();
  int asked = 0;
  bool on_caller = true;
  const InterruptCheck check = [&] {
    on_caller = on_caller && std::this_thread::get_id() == caller;
    return ++asked == 3;
  };
  InterruptScope scope(&check);
  EXPECT_THROW(http_get(server.manifest_request(), Settings{}), DownloadInterrupted);
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(on_caller);
}

// An interrupted download ends at once: no refresh, no second attempt, and nothing written but
// the directory it was given.
TEST(Interrupt, DownloadEndsInterruptedAndWritesNothing) {
  SilentServer server;
  char pattern[] = "/tmp/qor_interrupt_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = std::filesystem::path(pattern) / "models";
  Settings settings;
  settings.base_address = server.base();
  testing::set_settings(settings);
  testing::clear_manifest_slot();
  int asked = 0;
  const DownloadResult result = download("m", dir, {}, [&] { return ++asked == 2; });
  testing::reset();
  EXPECT_TRUE(result.interrupted());
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(pattern);
}

// Stopping the downloads is for the rest of the process: each case runs in a child process.
TEST(Stop, EndsTheRequestInFlightAndRefusesLaterOnes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SilentServer server;
        std::string text;
        std::thread requester([&] {
          try {
            (void)http_get(server.manifest_request(), Settings{});
          } catch (const HttpError& e) {
            text = e.text;
          }
        });
        server.accept_one();  // the request waits for the server's answer now
        stop_downloads();
        requester.join();
        bool ok = text == kStoppedText && downloads_stopped();
        try {
          (void)http_get(server.manifest_request(), Settings{});
          ok = false;
        } catch (const HttpError& e) {
          ok = ok && e.text == kStoppedText;
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qor_model_downloader
