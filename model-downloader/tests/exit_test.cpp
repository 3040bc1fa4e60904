// The process exiting while download threads work without the network: each reads and parses
// the directory's manifest cache file and checks the model file in place. exit() runs the exit
// handlers and the static destructors (the JSON reader's and the digest's among them) while
// they do; none of them may run on into what was torn down.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "model-downloader/src/download.h"
#include "model-downloader/tests/prepared_directory.h"

namespace qor_model_downloader {
namespace {

// Runs in a forked child: threads download over and over, forgetting the process's manifest
// entry each time; once they have done `warm_up` downloads in all, exit().
[[noreturn]] void exit_while_downloading(const std::filesystem::path& dir, int warm_up) {
  static std::atomic<int> done{0};
  static std::filesystem::path where;
  where = dir;
  for (int i = 0; i < 6; ++i) {
    std::thread([] {
      for (;;) {
        testing::clear_manifest_slot();
        if (download("m", where).ok()) done.fetch_add(1);
      }
    }).detach();
  }
  while (done.load() < warm_up) std::this_thread::yield();
  std::exit(0);
}

TEST(Exit, ThreadsReadingTheManifestCacheNeverRunIntoTheExitsCleanUp) {
  const std::filesystem::path dir =
      test::prepared_directory(std::string(1 << 20, 'm'), std::string(1 << 20, 'm'), 2000);
  ASSERT_FALSE(dir.empty());
  std::mt19937 random(5);
  constexpr int kRuns = 40;
  int failed = 0;
  std::string statuses;
  for (int run = 0; run < kRuns; ++run) {
    const int warm_up = 6 + static_cast<int>(random() % 30);
    const pid_t child = ::fork();
    if (child == 0) exit_while_downloading(dir, warm_up);
    ASSERT_GT(child, 0);
    // A child that hangs is killed after 30 s, far beyond the exit's own bound of 2 s.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
      statuses += " " + std::to_string(status);
    }
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(failed, 0) << "wait statuses:" << statuses;
}

}  // namespace
}  // namespace qor_model_downloader
