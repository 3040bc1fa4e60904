#pragma once
// Tests whose forked child starts threads of its own: skipped in the sanitizer trees, whose
// runtimes are not made for that (the plain tree runs them).

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define QOR_SKIP_IF_CHILD_THREADS_UNSUPPORTED() \
  GTEST_SKIP() << "ThreadSanitizer stops a child that starts threads after a multi-threaded fork"
#elif defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator is not made safe across fork: a parent thread inside it at the fork
// leaves its lock held in the child, whose new threads then never run (seen under load only;
// the C library's allocator is fork-safe).
#define QOR_SKIP_IF_CHILD_THREADS_UNSUPPORTED()                                        \
  GTEST_SKIP() << "AddressSanitizer's allocator can be left locked in a child forked " \
                  "mid-allocation"
#else
#define QOR_SKIP_IF_CHILD_THREADS_UNSUPPORTED() static_cast<void>(0)
#endif
