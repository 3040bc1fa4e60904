#pragma once
// Names of this process's threads as the kernel shows them (/proc/self/task/*/comm).

#include <algorithm>
#include <chrono>
#include <thread>
#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

namespace qor_testing {

inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  closedir(dir);
  return names;
}

inline long count_threads_named(const std::string& name) {
  std::vector<std::string> names = thread_names();
  return std::count(names.begin(), names.end(), name);
}

// The count once the process's threads have settled. A thread shows in the task list under its
// name only a moment after it was started, and a joined thread's entry can outlive
// pthread_join by a moment (the kernel wakes the joiner before it reaps the task), so a count
// read at once depends on scheduling. This waits, bounded, for the count to reach `expected`
// and returns the last count read.
inline long settled_thread_count(const std::string& name, long expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  long count = count_threads_named(name);
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = count_threads_named(name);
  }
  return count;
}

}  // namespace qor_testing
