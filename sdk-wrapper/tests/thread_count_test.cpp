/*
 * Checks how thread counts are derived from environment variables, the CPU affinity and cgroup CPU
 * limits. The parsers work on plain text, and cgroup_cpu_limit reads control files through a
 * callable, so made-up hierarchies can stand in for the real one. Unusable input gives an empty
 * result from the parsers, and the functions reading the environment then fall back to a default.
 * Tests that change the environment or affinity do so in a child process.
 */
#include "sdk-wrapper/src/thread_count.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <map>
#include <string>
#include <optional>

namespace qor_sdk_wrapper {
namespace {

// A null text stands for an unset variable, and an empty expectation means the text is rejected.
struct CountCase {
  const char* text;
  std::optional<std::uint64_t> expected;
};

TEST(ParseThreadCount, AcceptsOnlyPlusAndDigitsFittingSixtyFourBits) {
  // Zero is rejected in every spelling, while leading zeros and a single plus are accepted.
  // 18446744073709551615 is the largest 64-bit value; one more must be refused, not wrapped round
  // to 0.
  const CountCase cases[] = {
      {nullptr, std::nullopt},
      {"3", 3},
      {"+3", 3},
      {"003", 3},
      {"18446744073709551615", 18446744073709551615ull},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"-2", std::nullopt},
      {"2.5", std::nullopt},
      {" 2", std::nullopt},
      {"2 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++3", std::nullopt},
      {"abc", std::nullopt},
      {"1_000", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"\xff\xfe", std::nullopt},
  };
  for (const CountCase& c : cases) {
    EXPECT_EQ(parse_thread_count(c.text), c.expected) << (c.text ? c.text : "<unset>");
  }
}

TEST(CgroupLimits, WholeProcessorsAtLeastOne) {
  EXPECT_EQ(cgroup_v2_cpu_limit("max 100000\n"), std::nullopt);
  // The limit is quota divided by period: 200000 / 100000 gives 2.
  EXPECT_EQ(cgroup_v2_cpu_limit("200000 100000\n"), 2u);
  // 2.5 processors round down to 2.
  EXPECT_EQ(cgroup_v2_cpu_limit("250000 100000"), 2u);
  // Half a processor would round down to 0, so it is raised to 1.
  EXPECT_EQ(cgroup_v2_cpu_limit("50000 100000"), 1u);
  // A zero period means no limit, which also avoids dividing by it.
  EXPECT_EQ(cgroup_v2_cpu_limit("100000 0"), std::nullopt);
  EXPECT_EQ(cgroup_v2_cpu_limit("100000"), std::nullopt);
  EXPECT_EQ(cgroup_v2_cpu_limit(""), std::nullopt);
  EXPECT_EQ(cgroup_v2_cpu_limit("x y"), std::nullopt);
  // Version 1 writes an unlimited quota as -1, where version 2 writes max.
  EXPECT_EQ(cgroup_v1_cpu_limit("-1\n", "100000\n"), std::nullopt);
  EXPECT_EQ(cgroup_v1_cpu_limit("300000\n", "100000\n"), 3u);
  EXPECT_EQ(cgroup_v1_cpu_limit("300000", "0"), std::nullopt);
}

// Control files of a made-up hierarchy.
struct FakeFiles {
  std::map<std::string, std::string> files;
  // A path outside the map behaves like a file that does not exist.
  std::optional<std::string> operator()(const std::string& path) const {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
};

// The fifth field is the mount point and the word after the lone dash is the filesystem type, so
// the overlay line has to be passed over.
constexpr char kMountinfoV2[] =
    "25 1 0:23 / / rw - overlay overlay rw\n"
    "32 25 0:29 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// A mixed layout: the cpu controller is on a version 1 mount although a cgroup2 mount exists
// beside it.
constexpr char kMountinfoV1[] =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

TEST(CgroupLimits, SmallestLimitOfTheGroupAndItsAncestors) {
  // The job itself is unlimited, so the 3 comes from its parent: 300000 / 100000.
  FakeFiles v2{{{"/sys/fs/cgroup/app/job/cpu.max", "max 100000\n"},
                {"/sys/fs/cgroup/app/cpu.max", "300000 100000\n"},
                {"/sys/fs/cgroup/cpu.max", "max 100000\n"}}};
  EXPECT_EQ(cgroup_cpu_limit("0::/app/job\n", kMountinfoV2, v2), 3u);
  // Now 150000 / 100000 rounds down to 1, which is below the parent's 3.
  v2.files["/sys/fs/cgroup/app/job/cpu.max"] = "150000 100000\n";
  EXPECT_EQ(cgroup_cpu_limit("0::/app/job\n", kMountinfoV2, v2), 1u);
  // For the root group only the top file counts; limits of groups below it do not apply.
  EXPECT_EQ(cgroup_cpu_limit("0::/\n", kMountinfoV2, v2), std::nullopt);

  FakeFiles v1{{{"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_quota_us", "200000\n"},
                {"/sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n"},
                {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
                {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}}};
  // The line naming the cpu controller selects /docker, where 200000 / 100000 gives 2. The -1 in
  // the parent adds no limit.
  EXPECT_EQ(cgroup_cpu_limit("4:memory:/docker\n2:cpu,cpuacct:/docker\n0::/\n", kMountinfoV1, v1),
            2u);
}

TEST(CgroupLimits, NonsenseGivesNoLimit) {
  FakeFiles none;
  const char* texts[] = {"", "\n\n", "garbage", "0::", "::::", "2:cpu:", "0::/../..\n"};
  for (const char* text : texts) {
    EXPECT_EQ(cgroup_cpu_limit(text, kMountinfoV2, none), std::nullopt) << text;
    // The second pass breaks the mount table as well, so neither text offers anything to hold on
    // to.
    EXPECT_EQ(cgroup_cpu_limit(text, "- - -\n1 2 3\n", none), std::nullopt) << text;
  }
  // A limit file with nonsense in it counts as no limit.
  FakeFiles bad{{{"/sys/fs/cgroup/cpu.max", "lots\n"}}};
  EXPECT_EQ(cgroup_cpu_limit("0::/\n", kMountinfoV2, bad), std::nullopt);
}

// The counts read the environment and the affinity of the process: each case runs in a child.
TEST(ThreadCountFromEnv, ReadsVariablesWithDefaults) {
  // Results are gathered in one flag and passed out as the exit status, because a failed
  // expectation in the child would not be recorded in the parent. The trailing space in "4 " makes
  // it invalid, so the runtime count returns to its default of 1. A pool count of 100000 is capped
  // at kMaxPoolThreads, while 7 passes unchanged.
  EXPECT_EXIT(
      {
        unsetenv("QOR_NUM_RUNTIME_THREADS");
        bool ok = runtime_thread_count_from_env() == 1;
        setenv("QOR_NUM_RUNTIME_THREADS", "+4", 1);
        ok = ok && runtime_thread_count_from_env() == 4;
        setenv("QOR_NUM_RUNTIME_THREADS", "4 ", 1);
        ok = ok && runtime_thread_count_from_env() == 1;
        setenv("QOR_NUM_THREADS", "100000", 1);
        ok = ok && pool_thread_count_from_env() == kMaxPoolThreads;
        setenv("QOR_NUM_THREADS", "7", 1);
        ok = ok && pool_thread_count_from_env() == 7;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(ThreadCountFromEnv, DefaultPoolSizeFollowsAffinity) {
  // Pinning the child to the processor it is running on makes the expected default 1 on any
  // machine. The values 0 and two are rejected by the parser, so both give the same default as an
  // unset variable.
  EXPECT_EXIT(
      {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        bool ok = sched_setaffinity(0, sizeof(one), &one) == 0;
        unsetenv("QOR_NUM_THREADS");
        ok = ok && available_parallelism() == 1u && pool_thread_count_from_env() == 1;
        setenv("QOR_NUM_THREADS", "0", 1);
        ok = ok && pool_thread_count_from_env() == 1;
        setenv("QOR_NUM_THREADS", "two", 1);
        ok = ok && pool_thread_count_from_env() == 1;
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qor_sdk_wrapper
