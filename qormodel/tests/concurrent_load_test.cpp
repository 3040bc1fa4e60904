// Loads on several threads at once: each thread has its own tensor decode context, so
// concurrent reads of the same and of different files all succeed.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qormodel/src/container/deserialization.h"
#include "qormodel/src/container/tensor_record.h"
#include "qormodel/testing/model_files.h"

namespace qormodel::container::deserialization {
namespace {

using qormodel_testing::AlignedBytes;
using qormodel_testing::write_model;

TEST(ConcurrentLoad, FourThreadsReadAtOnce) {
  const AlignedBytes files[] = {AlignedBytes(write_model("--preset enhancement-full")),
                                AlignedBytes(write_model("--preset vad")),
                                AlignedBytes(write_model("--preset weights")),
                                AlignedBytes(write_model("--preset analysis-full"))};
  const char* ids[] = {"enhancer-v1", "vad", "weights", "analysis"};
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < 4) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        const auto& f = files[(t + i) % 4];
        auto r = read_model_container(f.data(), f.size());
        if (!r.ok() || r.value().identifier != ids[(t + i) % 4] || TensorDecodeContext::current()) {
          failures.fetch_add(1);
        }
        // A failing read in between leaves this thread's context empty for the next one.
        auto bad = read_model_container(f.data(), f.size() - 1);
        if (bad.ok() || TensorDecodeContext::current()) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qormodel::container::deserialization
