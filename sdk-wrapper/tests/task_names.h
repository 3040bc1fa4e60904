#pragma once
// Names of this process's threads as the kernel shows them (/proc/self/task/*/comm).

#include <algorithm>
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

}  // namespace qor_testing
