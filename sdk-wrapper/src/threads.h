#pragma once
// Threads owned by the wrapper layer: naming, the factory that starts them, and starting a
// group of them all or nothing.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qor_sdk_wrapper {

// The kernel keeps at most 15 bytes of a thread's name. Returns the longest prefix of `full`
// that fits, cut at a UTF-8 character boundary.
std::string kernel_thread_name(std::string_view full);

// Names the calling thread: the kernel gets the prefix that fits, the full name is kept for
// fault reports (current_thread_name).
void set_current_thread_name(std::string_view full);

// The full name given to the calling thread, or "<unnamed>" when it was never named.
std::string_view current_thread_name();

// The name fault reports give the calling thread: its full name when this module named it,
// else the name the kernel shows, else "<unnamed>".
std::string thread_name_for_reports();

// Starts one thread running `body`. Throws (normally std::system_error) when the operating
// system refuses. Tests inject factories that fail on purpose.
using ThreadFactory = std::function<std::thread(std::function<void()> body)>;

// Starts a plain std::thread.
const ThreadFactory& default_thread_factory();

// Gives the kernel name of `thread` (the prefix that fits) from outside, so that the name is in
// place as soon as the thread exists; the thread itself still calls set_current_thread_name.
void name_thread(std::thread& thread, std::string_view full);

// Counts the calling thread among the wrapper's own threads until it ends (see
// only_own_threads_alive). Called by every thread the wrapper starts, first thing.
void note_own_thread();

// Whether every live thread of the process is one of the wrapper's own: then no other thread
// is left that could hand them work (a child forked from a thread that was not the process's
// first one, after that thread ended). A thread group leader that has ended but stays listed
// (a zombie) does not count. False when the process's threads cannot be read.
bool only_own_threads_alive();

// Starts `count` threads named name_of(i), thread i running body(i) after naming itself. When a thread cannot be started, calls
// `abort_started` (which must make every already started body return), joins the started threads
// and throws std::runtime_error with the cause; no thread of the group is left running.
std::vector<std::thread> start_thread_group(std::size_t count, const ThreadFactory& factory,
                                            const std::function<std::string(std::size_t)>& name_of,
                                            const std::function<void(std::size_t)>& body,
                                            const std::function<void()>& abort_started);

}  // namespace qor_sdk_wrapper
