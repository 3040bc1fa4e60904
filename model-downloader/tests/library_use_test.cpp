#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "model-downloader/src/download.h"
#include "model-downloader/src/http_client.h"
#include "model-downloader/src/library_use.h"
#include "model-downloader/src/settings.h"
#include "model-downloader/tests/prepared_directory.h"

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
  // Whether a client connected (the connection waits in the backlog until accepted).
  bool was_connected() const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
  }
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

// The digest of a model file asks the check too: a download whose check says yes there ends at
// once, interrupted, without a request, a refresh or a second attempt, and leaves the
// directory as it was. The file in place does not match, so it would be downloaded again.
TEST(Interrupt, DownloadInterruptedDuringTheDigestEndsAndWritesNothing) {
  SilentServer server;
  const std::string model(8 << 20, 'm'), stored(8 << 20, 's');
  const std::filesystem::path dir = test::prepared_directory(model, stored);
  ASSERT_FALSE(dir.empty());
  Settings settings;
  settings.base_address = server.base();
  testing::set_settings(settings);
  testing::clear_manifest_slot();
  int asked = 0;
  const DownloadResult result = download("m", dir, {}, [&] { return ++asked == 1; });
  testing::reset();
  EXPECT_TRUE(result.interrupted());
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(server.was_connected());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".manifest-cache.json", "m.bin"}));
  std::ifstream in(dir / "m.bin", std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == stored);
  std::filesystem::remove_all(dir);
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

// Downloads stopped during a digest end it at its next piece, with the stop's text. In a child
// process: the stop is for the rest of the process.
bool stop_during_a_digest() {
  SilentServer server;
  const std::string model(8 << 20, 'm');
  const std::string stored(8 << 20, 's');
  const std::filesystem::path dir = test::prepared_directory(model, stored);
  Settings settings;
  settings.base_address = server.base();
  testing::set_settings(settings);
  int asked = 0;
  const DownloadResult result = download("m", dir, {}, [&] {
    if (++asked == 1) stop_downloads();
    return false;
  });
  std::filesystem::remove_all(dir);
  return !result.ok() && !result.interrupted() &&
         result.error() == std::string("I/O error: ") + kStoppedText && asked == 1 &&
         !server.was_connected();
}

TEST(Stop, EndsADigestAtItsNextPiece) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(stop_during_a_digest() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A child forked while a job stayed inside the libraries beyond the fork's hold refuses
// downloads, since their locks may be held for ever there; the parent goes on.
bool unclean_fork() {
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  // Stands for a thread stuck in the operating system inside a library call.
  std::thread stuck([&] {
    qor_threads::Job job;
    qor_threads::Job::InLibrary in_library(job);
    inside = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  while (!inside) std::this_thread::yield();
  const pid_t child = ::fork();
  if (child == 0) {
    const DownloadResult result = download("m", "/nonexistent-qor-dir/models");
    const bool refused = !result.ok() && result.error().find(kForkRefusedText) != std::string::npos;
    std::_Exit(refused ? 0 : 1);
  }
  release = true;
  stuck.join();
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0 && qor_threads::libraries_usable();
}

TEST(Fork, ChildOfAnUncleanForkRefusesDownloads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(unclean_fork() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qor_model_downloader
