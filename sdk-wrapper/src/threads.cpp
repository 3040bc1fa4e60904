#include "sdk-wrapper/src/threads.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace qor_sdk_wrapper {

namespace {

constexpr std::size_t kKernelNameBytes = 15;

thread_local std::string full_thread_name;

// The kernel ids of the wrapper's live threads. Leaked: threads may note their end at exit.
struct OwnThreads {
  std::mutex mutex;
  std::vector<pid_t> ids;
};

OwnThreads& own_threads() {
  static OwnThreads* threads = [] {
    auto* created = new OwnThreads();
    // The list's mutex is held across a fork; the child starts with none of the parent's
    // threads, so with an empty list.
    (void)pthread_atfork([] { own_threads().mutex.lock(); }, [] { own_threads().mutex.unlock(); },
                         [] {
                           own_threads().ids.clear();
                           own_threads().mutex.unlock();
                         });
    return created;
  }();
  return *threads;
}

// Takes the calling thread off the list when it ends.
struct OwnThreadNote {
  explicit OwnThreadNote(pid_t noted) : id(noted) {}
  OwnThreadNote(const OwnThreadNote&) = delete;
  OwnThreadNote& operator=(const OwnThreadNote&) = delete;
  pid_t id;
  ~OwnThreadNote() {
    OwnThreads& threads = own_threads();
    std::lock_guard lock(threads.mutex);
    std::erase(threads.ids, id);
  }
};
thread_local std::optional<OwnThreadNote> own_thread_note;

// Whether the thread `id` of this process has ended but is still listed (a zombie).
bool thread_ended(pid_t id) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(id));
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return true;  // gone meanwhile
  char buffer[512];
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  buffer[n] = '\0';
  // The state follows the name, which is in parentheses and may itself contain ')'.
  const char* end_of_name = std::strrchr(buffer, ')');
  if (end_of_name == nullptr || end_of_name[1] == '\0') return false;
  const char state = end_of_name[2];
  return state == 'Z' || state == 'X';
}

}  // namespace

void note_own_thread() {
  if (own_thread_note) return;
  const pid_t id = gettid();
  OwnThreads& threads = own_threads();
  {
    std::lock_guard lock(threads.mutex);
    threads.ids.push_back(id);
  }
  own_thread_note.emplace(id);
}

bool only_own_threads_alive() {
  std::vector<pid_t> own;
  {
    OwnThreads& threads = own_threads();
    std::lock_guard lock(threads.mutex);
    own = threads.ids;
  }
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool only_own = true;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const pid_t id = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    if (std::find(own.begin(), own.end(), id) != own.end()) continue;
    if (!thread_ended(id)) {
      only_own = false;
      break;
    }
  }
  closedir(tasks);
  return only_own;
}

std::string kernel_thread_name(std::string_view full) {
  if (full.size() <= kKernelNameBytes) return std::string(full);
  std::size_t cut = kKernelNameBytes;
  // Never split a multi-byte character: back up over continuation bytes (10xxxxxx).
  while (cut > 0 && (static_cast<unsigned char>(full[cut]) & 0xC0) == 0x80) --cut;
  return std::string(full.substr(0, cut));
}

void set_current_thread_name(std::string_view full) {
  full_thread_name.assign(full);
  std::string shown = kernel_thread_name(full);
  // A refused name only affects what tools show; the thread works the same.
  (void)pthread_setname_np(pthread_self(), shown.c_str());
}

std::string_view current_thread_name() {
  if (full_thread_name.empty()) return "<unnamed>";
  return full_thread_name;
}

std::string thread_name_for_reports() {
  if (!full_thread_name.empty()) return full_thread_name;
  char shown[64] = "";
  if (pthread_getname_np(pthread_self(), shown, sizeof shown) != 0 || shown[0] == '\0') {
    return "<unnamed>";
  }
  return shown;
}

const ThreadFactory& default_thread_factory() {
  static const ThreadFactory factory = [](std::function<void()> body) {
    return std::thread(std::move(body));
  };
  return factory;
}

void name_thread(std::thread& thread, std::string_view full) {
  std::string shown = kernel_thread_name(full);
  (void)pthread_setname_np(thread.native_handle(), shown.c_str());
}

std::vector<std::thread> start_thread_group(std::size_t count, const ThreadFactory& factory,
                                            const std::function<std::string(std::size_t)>& name_of,
                                            const std::function<void(std::size_t)>& body,
                                            const std::function<void()>& abort_started) {
  std::vector<std::thread> threads;
  std::thread pending;  // started, not yet stored in `threads`
  std::string cause;
  try {
    for (std::size_t i = 0; i < count; ++i) {
      std::string name = name_of(i);
      pending = factory([body, i, name] {
        note_own_thread();
        set_current_thread_name(name);
        body(i);
      });
      name_thread(pending, name);
      threads.push_back(std::move(pending));
    }
    return threads;
  } catch (const std::exception& e) {
    cause = e.what();
  } catch (...) {
    cause = "unknown error";
  }
  abort_started();
  if (pending.joinable()) pending.join();
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  throw std::runtime_error(cause);
}

}  // namespace qor_sdk_wrapper
