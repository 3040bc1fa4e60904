/*
 * Tests the helpers that name threads, count them by name and start them in groups. The naming
 * tests compare the short name the kernel keeps with the full name the thread reads back itself.
 * The counting tests hold a thread alive while its name is looked up, then join it and expect the
 * count to fall to zero. The group tests cover a start that fails part way and one in which each
 * thread receives its own index.
 */
#include "sdk-wrapper/src/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <stdexcept>
#include <system_error>

#include "sdk-wrapper/tests/failing_thread_factory.h"
#include "sdk-wrapper/tests/task_names.h"

namespace qor_sdk_wrapper {
namespace {

TEST(KernelThreadName, LongestPrefixThatFits) {
  EXPECT_EQ(kernel_thread_name("qor-sdk-async-runtime"), "qor-sdk-async-r");
  // The limit is 15 bytes, so the index is cut off: "qor-processing-" already fills it, and all
  // such threads look alike in the kernel's list.
  EXPECT_EQ(kernel_thread_name("qor-processing-thread-12"), "qor-processing-");
  EXPECT_EQ(kernel_thread_name("qor-telemetry"), "qor-telemetry");
  EXPECT_EQ(kernel_thread_name("exactly15bytes!"), "exactly15bytes!");
  // "é" (two bytes) would straddle the limit: it is left out whole.
  EXPECT_EQ(kernel_thread_name("abcdefghijklmn\xc3\xa9xyz"), "abcdefghijklmn");
}

TEST(SetCurrentThreadName, KernelGetsPrefixFaultReportsGetFullName) {
  std::string full_seen;
  std::thread t([&] {
    set_current_thread_name("qor-processing-thread-7");
    full_seen = std::string(current_thread_name());
    // Counted from inside the thread, because the name is in the task list only while the thread
    // lives. The search uses the shortened name.
    EXPECT_EQ(qor_testing::settled_thread_count("qor-processing-", 1), 1);
  });
  t.join();
  EXPECT_EQ(full_seen, "qor-processing-thread-7");
}

// Counts in the tests wait for the task list to settle: a thread that names itself late is
// counted once it has, and a thread that has ended is no longer counted.
TEST(SettledThreadCount, WaitsForLateNamesAndEndedThreads) {
  std::atomic<bool> leave{false};
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    set_current_thread_name("qor-late-name");
    while (!leave.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  EXPECT_EQ(qor_testing::settled_thread_count("qor-late-name", 1), 1);
  leave = true;
  late.join();
  EXPECT_EQ(qor_testing::settled_thread_count("qor-late-name", 0), 0);
}

TEST(StartThreadGroup, AllOrNothing) {
  qor_testing::FailingFactory factory{3};
  auto running = factory.running;
  std::atomic<bool> stop{false};
  std::atomic<int> aborts{0};
  try {
    start_thread_group(
        5, factory, [](std::size_t) { return std::string("grp"); },
        [&](std::size_t) {
          while (!stop.load()) std::this_thread::yield();
        },
        [&] {
          ++aborts;
          // The bodies spin until this flag is set, so joining the threads already started would
          // hang if the abort callback did not run first.
          stop = true;
        });
    FAIL() << "expected the group to fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "thread limit: Resource temporarily unavailable");
  }
  EXPECT_EQ(aborts.load(), 1);
  EXPECT_EQ(running->load(), 0);  // every started thread was joined
}

TEST(StartThreadGroup, StartsEveryThreadWithItsIndex) {
  std::atomic<unsigned> seen{0};
  std::vector<std::thread> threads = start_thread_group(
      4, default_thread_factory(), [](std::size_t i) { return "grp-" + std::to_string(i); },
      [&](std::size_t i) {
        EXPECT_EQ(current_thread_name(), "grp-" + std::to_string(i));
        // Each index sets its own bit: 0 to 3 give 1, 2, 4 and 8, together 0xF. A skipped or
        // repeated index would leave a bit clear.
        seen |= 1u << i;
      },
      [] {});
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(seen.load(), 0xFu);
}

}  // namespace
}  // namespace qor_sdk_wrapper
