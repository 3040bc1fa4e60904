/*
 * Works out how many threads to start, from environment settings first and from the machine's
 * limits otherwise. For the pool, an unusable setting leads to the CPU affinity count, which is
 * then lowered to the control group quota if one is found. That quota comes from matching the
 * process's group line to a mount and walking up the group's directories. Failures travel as
 * nullopt, so each layer falls back instead of throwing on bad text. The text helpers return views
 * into their input, which must outlive them.
 */
#include "sdk-wrapper/src/thread_count.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace qor_sdk_wrapper {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Digits are checked first, so signs, blanks and an empty string are refused. A value above 64
// bits makes from_chars report an error and also gives nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Reads at most `limit` bytes of a small kernel file; nullopt when it cannot be opened.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit = 1 << 20) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  // A file shorter than the limit is the normal case: the read stops early, and gcount gives the
  // real length to cut the buffer to.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

// Always returns at least one part: an empty input gives one empty part, and neighbouring
// separators give empty parts between them, so field positions stay fixed.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::optional<std::size_t> affinity_count() {
  // Grow the set until it holds every CPU the kernel knows of.
  for (std::size_t cpus = 1024; cpus <= (1u << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      std::size_t count = static_cast<std::size_t>(CPU_COUNT_S(bytes, set));
      CPU_FREE(set);
      if (count == 0) return std::nullopt;
      return count;
    }
    CPU_FREE(set);
    // EINVAL means the set is smaller than the kernel's CPU mask, so the next round doubles it.
    // Any other error ends the search and the count of online processors is used instead.
    if (errno != EINVAL) break;
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<std::size_t>(online);
  return std::nullopt;
}

struct Mount {
  std::string root;
  std::string point;
};

// Finds the mount of the cgroup hierarchy: the cgroup2 file system (v2), or the v1 hierarchy
// whose super options name the cpu controller.
std::optional<Mount> find_cgroup_mount(std::string_view mountinfo, bool v2) {
  for (std::string_view line : split(mountinfo, '\n')) {
    std::vector<std::string_view> fields = split(line, ' ');
    // The number of optional fields before the "-" varies from line to line, so type and options
    // are located relative to it. The size checks below guard the reads of fields[4] and dash + 3.
    auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // Before "-": id, parent, device, root, mount point, ...; after it: type, source, options.
    if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 4) continue;
    std::string_view type = *(dash + 1);
    if (v2 ? type != "cgroup2" : type != "cgroup") continue;
    if (!v2) {
      std::vector<std::string_view> options = split(*(dash + 3), ',');
      if (std::find(options.begin(), options.end(), std::string_view("cpu")) == options.end())
        continue;
    }
    return Mount{std::string(fields[3]), std::string(fields[4])};
  }
  return std::nullopt;
}

// Walks from the process's group up to the hierarchy's root and keeps the smallest limit.
template <class ReadLimit>
std::optional<std::size_t> walk_groups(const Mount& mount, std::string_view group_path,
                                       ReadLimit read_limit) {
  // A group outside the mounted part of the hierarchy (another namespace's view) has no files
  // here to read.
  if (group_path.find("/..") != std::string_view::npos) return std::nullopt;
  std::string relative(group_path);
  // The mount may show just a subtree of the hierarchy, so its root is cut off the group path.
  // With root "/box" and group "/box/a", the directory read is the mount point plus "/a".
  if (mount.root != "/" && relative.rfind(mount.root, 0) == 0) relative.erase(0, mount.root.size());
  std::optional<std::size_t> limit;
  while (true) {
    std::string dir = mount.point + relative;
    // A level without a readable limit is skipped, not treated as zero, and the walk goes on,
    // since an ancestor may still set one.
    if (std::optional<std::size_t> here = read_limit(dir)) {
      limit = limit ? std::min(*limit, *here) : *here;
    }
    if (relative.empty() || relative == "/") break;
    std::size_t slash = relative.rfind('/');
    if (slash == std::string::npos) break;
    // Drops the last path component: "/a/b" becomes "/a", then an empty string, which reads the
    // mount point itself before the loop ends.
    relative.erase(slash);
  }
  return limit;
}

std::optional<std::size_t> cgroup_cpu_limit_of_process() {
  std::optional<std::string> groups = read_small_file("/proc/self/cgroup");
  std::optional<std::string> mountinfo = read_small_file("/proc/self/mountinfo");
  if (!groups || !mountinfo) return std::nullopt;
  return cgroup_cpu_limit(*groups, *mountinfo,
                          [](const std::string& path) { return read_small_file(path, 256); });
}

// Rounds down but never below 1: a quota of 250000 over a period of 100000 gives 2, and 50000 over
// 100000 gives 1. A zero period would divide by zero, so it counts as no limit.
std::optional<std::size_t> whole_processors(std::uint64_t quota, std::uint64_t period) {
  if (period == 0) return std::nullopt;
  return static_cast<std::size_t>(std::max<std::uint64_t>(quota / period, 1));
}

}  // namespace

std::optional<std::uint64_t> parse_thread_count(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  // Removes a single "+", so "+4" gives 4 while "++4" still fails in parse_u64. Blanks are not
  // trimmed here, so " 4" is refused too.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::optional<std::uint64_t> value = parse_u64(s);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

std::uint64_t runtime_thread_count_from_env() {
  return parse_thread_count(std::getenv("QOR_NUM_RUNTIME_THREADS")).value_or(1);
}

std::size_t pool_thread_count_from_env() {
  std::uint64_t count = 1;
  if (std::optional<std::uint64_t> set = parse_thread_count(std::getenv("QOR_NUM_THREADS"))) {
    count = *set;
  } else if (std::optional<std::size_t> available = available_parallelism()) {
    count = *available;
  }
  // The cap also applies to an explicit setting: 100000 becomes 65535. It is taken in 64 bits,
  // before the conversion to size_t.
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxPoolThreads));
}

std::optional<std::size_t> available_parallelism() {
  std::optional<std::size_t> count = affinity_count();
  if (!count) return std::nullopt;
  // The quota can only lower the count: 8 allowed CPUs with a quota of 2 give 2, and a quota of 16
  // leaves 8. Without a readable quota the affinity count stands.
  if (std::optional<std::size_t> quota = cgroup_cpu_limit_of_process()) {
    count = std::min(*count, *quota);
  }
  return count;
}

std::optional<std::size_t> cgroup_v2_cpu_limit(std::string_view cpu_max) {
  // The trailing newline must go before splitting, or it would stay attached to the period and
  // make parse_u64 refuse it.
  std::vector<std::string_view> fields = split(trim(cpu_max), ' ');
  if (fields.size() != 2) return std::nullopt;
  std::optional<std::uint64_t> quota = parse_u64(fields[0]);  // "max" gives nullopt: no limit
  std::optional<std::uint64_t> period = parse_u64(fields[1]);
  if (!quota || !period) return std::nullopt;
  return whole_processors(*quota, *period);
}

std::optional<std::size_t> cgroup_v1_cpu_limit(std::string_view quota_us,
                                               std::string_view period_us) {
  std::optional<std::uint64_t> quota = parse_u64(trim(quota_us));  // "-1" gives nullopt
  std::optional<std::uint64_t> period = parse_u64(trim(period_us));
  if (!quota || !period) return std::nullopt;
  return whole_processors(*quota, *period);
}

// Each group line reads id:controllers:path. The first line that is v2 or names the cpu
// controller, and has a matching mount, decides the result, even when its walk finds no limit.
std::optional<std::size_t> cgroup_cpu_limit(std::string_view cgroups, std::string_view mountinfo,
                                            const CgroupFileReader& read_file) {
  for (std::string_view line : split(cgroups, '\n')) {
    std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view id = line.substr(0, first);
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    // Only the first two colons separate fields, so a colon inside the group path is kept.
    std::string_view path = line.substr(second + 1);
    bool v2 = id == "0" && controllers.empty();
    std::vector<std::string_view> names = split(controllers, ',');
    // Compares whole names, so "cpu,cpuacct" matches but "cpuset" alone does not.
    bool v1_cpu = std::find(names.begin(), names.end(), std::string_view("cpu")) != names.end();
    if (!v2 && !v1_cpu) continue;
    std::optional<Mount> mount = find_cgroup_mount(mountinfo, v2);
    if (!mount) continue;
    if (v2) {
      return walk_groups(*mount, path, [&](const std::string& dir) -> std::optional<std::size_t> {
        std::optional<std::string> text = read_file(dir + "/cpu.max");
        return text ? cgroup_v2_cpu_limit(*text) : std::nullopt;
      });
    }
    return walk_groups(*mount, path, [&](const std::string& dir) -> std::optional<std::size_t> {
      std::optional<std::string> quota = read_file(dir + "/cpu.cfs_quota_us");
      std::optional<std::string> period = read_file(dir + "/cpu.cfs_period_us");
      // Both files are needed, because a quota means nothing without its period. If either is
      // missing, this level sets no limit.
      return quota && period ? cgroup_v1_cpu_limit(*quota, *period) : std::nullopt;
    });
  }
  return std::nullopt;
}

}  // namespace qor_sdk_wrapper
