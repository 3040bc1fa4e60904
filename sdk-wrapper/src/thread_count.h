#pragma once
// Thread counts taken from the environment and from the processors this process may use.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qor_sdk_wrapper {

// Parses a thread-count setting: an optional single "+" followed by one or more ASCII digits and
// nothing else, fitting in 64 bits. Returns nullopt for anything else and for 0 (callers then
// use their default). A null pointer (variable not set) gives nullopt.
std::optional<std::uint64_t> parse_thread_count(const char* text);

// Worker threads of the async runtime: QOR_NUM_RUNTIME_THREADS, else 1. No upper bound.
std::uint64_t runtime_thread_count_from_env();

// Threads of the worker pool: QOR_NUM_THREADS, else the available parallelism, else 1; at most
// kMaxPoolThreads.
inline constexpr std::size_t kMaxPoolThreads = 65535;
std::size_t pool_thread_count_from_env();

// The processors this process may run on (its CPU affinity), reduced to the CPU quota of its
// control group when one is set. nullopt when it cannot be determined.
std::optional<std::size_t> available_parallelism();

// CPU quota parsers (whole processors, at least 1; nullopt for "no limit" or unreadable text).
// cgroup v2 "cpu.max": "<quota|max> <period>".
std::optional<std::size_t> cgroup_v2_cpu_limit(std::string_view cpu_max);
// cgroup v1: "cpu.cfs_quota_us" (-1 for no limit) and "cpu.cfs_period_us".
std::optional<std::size_t> cgroup_v1_cpu_limit(std::string_view quota_us,
                                               std::string_view period_us);

// The CPU quota of the process's control group: `cgroups` is the text of /proc/self/cgroup,
// `mountinfo` that of /proc/self/mountinfo, `read_file` reads a control file (nullopt when
// missing). The group and each of its ancestors up to the hierarchy's root may carry a limit;
// the smallest applies. nullopt when no limit is set or the texts make no sense.
using CgroupFileReader = std::function<std::optional<std::string>(const std::string& path)>;
std::optional<std::size_t> cgroup_cpu_limit(std::string_view cgroups, std::string_view mountinfo,
                                            const CgroupFileReader& read_file);

}  // namespace qor_sdk_wrapper
