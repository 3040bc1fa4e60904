#include "sdk-wrapper/src/threads.h"

#include <pthread.h>

#include <stdexcept>

namespace qor_sdk_wrapper {

namespace {

constexpr std::size_t kKernelNameBytes = 15;

thread_local std::string full_thread_name;

}  // namespace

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
