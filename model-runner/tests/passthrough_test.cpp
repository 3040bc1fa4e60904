// A Passthrough network end to end: model file, factory, runner operations.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "model-runner/src/create_runner.h"
#include "model-runner/src/runners/runner_records.h"
#include "model-runner/tests/model_loading.h"
#include "tests/support/cpp/expect_fatal.h"
#include "tests/support/cpp/alloc_counter.h"

namespace model_runner {
namespace {

using model_runner_testing::load_models;
using model_runner_testing::made;

// Bins whose bit patterns an arithmetic pass would change: signed zeros, NaN payloads,
// infinities, subnormals.
std::vector<Bin> awkward_frame(std::size_t n) {
  // The NaN is built from its bits so that its payload is a chosen one, which a byte comparison
  // can then check.
  const float specials[] = {-0.0f,
                            std::bit_cast<float>(0x7FC01234u),  // NaN with a payload
                            std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min(),
                            -1.0e-40f,
                            3.25f};
  std::vector<Bin> frame(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Neighbouring specials form a bin, and odd bins flip the sign of the imaginary half. Bin 0 is
    // (-0, NaN), bin 3 pairs the smallest subnormal with +1.0e-40, and bin 5 is (3.25, +0). The
    // pattern repeats every six bins.
    frame[k] = Bin(specials[k % 6], specials[(k + 1) % 6] * (k % 2 ? -1.0f : 1.0f));
  }
  return frame;
}

TEST(PassthroughRunner, LeavesFramesBitIdenticalAndReportsNoProbability) {
  struct Case {
    const char* preset;
    std::uint64_t bins;  // F of the metadata's framing
  };
  const Case cases[] = {{"fixed", 481}, {"enhancement-bare", 161}};
  std::vector<std::string> args;
  // One writer run serves both presets; the models are matched to the cases by position, so the
  // arguments must keep the order of the table.
  for (const Case& c : cases) args.push_back(std::string("--preset ") + c.preset);
  auto models = load_models(args);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].preset);
    ASSERT_NE(models[i].model, nullptr);
    const auto& model = *models[i].model;
    ModelRunner runner = made(create_runner(model));
    ASSERT_TRUE(runner);
    EXPECT_EQ(runner.kind(), RunnerKind::Enhancement);

    // A Passthrough model gets the runner that never touches a frame (and, like every kind
    // but the target-speaker one, takes no embedding).
    const auto* passthrough = dynamic_cast<const runners::PassthroughRunner*>(runner.get());
    // Fatal, because the record is dereferenced next. A null here means the factory chose another
    // runner class for the model.
    ASSERT_NE(passthrough, nullptr);
    const auto& record = *passthrough;
    EXPECT_EQ(record.bins, cases[i].bins);
    EXPECT_EQ(record.frames, 0u);
    // No frames are kept, yet the history still holds one float, which makes index 0 valid in the
    // check after reset().
    EXPECT_EQ(record.storage.history.count(), 1u);
    EXPECT_EQ(record.storage.model.kind(), RunnerModelKind::Passthrough);
    // The runner keeps the address of the description, so the description must outlive it.
    EXPECT_EQ(record.model, &model);

    // The identifier is the description's own bytes, not a copy; the metadata is the same
    // record on every call.
    const std::string_view id = runner.model_id();
    // Compares addresses, where the next line compares length and text.
    EXPECT_EQ(id.data(), model.identifier.data());
    EXPECT_EQ(id, model.identifier);
    EXPECT_EQ(&runner.metadata(), &model.metadata);
    EXPECT_EQ(&runner.metadata(), &runner.metadata());

    // process_frame works in place, so an untouched copy is needed to compare with.
    const std::vector<Bin> original = awkward_frame(cases[i].bins);
    std::vector<Bin> frame = original;
    // The same buffer goes through three times and is compared with the original each time, so a
    // change that builds up over hops would show as well.
    for (int hop = 0; hop < 3; ++hop) {
      const OptionalF32 value = runner.process_frame(frame.data(), frame.size());
      EXPECT_FALSE(value.has_value());
      EXPECT_EQ(value.present, 0u);
      // memcmp rather than ==, since a NaN never equals itself and -0 equals +0 under ==.
      ASSERT_EQ(std::memcmp(frame.data(), original.data(), frame.size() * sizeof(Bin)), 0);
    }
    runner.reset();
    EXPECT_EQ(record.storage.history.floats()[0], 0.0f);
  }
}

TEST(PassthroughRunner, ProcessAndResetAllocateNothing) {
  // The counts mean nothing when a sanitizer has replaced the allocator.
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "sanitizer owns malloc";
  auto models = load_models({"--preset fixed"});
  ASSERT_NE(models[0].model, nullptr);
  ModelRunner created = made(create_runner(*models[0].model));
  ASSERT_TRUE(created);
  // Allocated before the counting scope opens, so that the vector's own memory is not counted.
  std::vector<Bin> frame(481, Bin(0.5f, -0.5f));
  qor_testing::CountingScope scope;
  // Many hops, so that an allocation made only now and then is caught too.
  for (int hop = 0; hop < 50; ++hop) created.process_frame(frame.data(), frame.size());
  created.reset();
  EXPECT_EQ(scope.counts().allocations, 0u);
  EXPECT_EQ(scope.counts().locks, 0u);
}

TEST(PassthroughRunner, RunnersFromOneDescriptionShareNothingButTheDescription) {
  auto models = load_models({"--preset enhancement-bare"});
  ASSERT_NE(models[0].model, nullptr);
  ModelRunner a = made(create_runner(*models[0].model));
  ModelRunner b = made(create_runner(*models[0].model));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  // Separate history buffers keep one runner's frames and resets from reaching the other. The
  // identifier checked next is shared, because both runners point into the description's bytes.
  EXPECT_NE(runners::storage_of(a).history.floats(), runners::storage_of(b).history.floats());
  EXPECT_EQ(a.model_id().data(), b.model_id().data());
}

TEST(ModelRunner, HasOnlyTheOperationsOfItsKindAndIsEmptyOnceMovedFrom) {
  auto models = load_models({"--preset enhancement-bare"});
  ASSERT_NE(models[0].model, nullptr);
  ModelRunner runner = made(create_runner(*models[0].model));
  ASSERT_TRUE(runner);
  // 161 bins is the right frame size for this preset, so the calls below stop because of the
  // runner's kind or emptiness and not because of a wrong length.
  std::vector<Bin> frame(161);
  EXPECT_FATAL(runner.process_vad(frame.data(), frame.size()),
               "runner operation not provided by this runner kind");
  EXPECT_FATAL(runner.embedding(), "runner operation not provided by this runner kind");

  // The move hands over the runner itself: the new object keeps its kind, and the old one holds a
  // null pointer and stops on any operation with a message of its own.
  ModelRunner moved = std::move(runner);
  EXPECT_TRUE(moved);
  EXPECT_EQ(moved.kind(), RunnerKind::Enhancement);
  EXPECT_FALSE(runner);  // NOLINT(bugprone-use-after-move): a moved-from runner is empty
  EXPECT_EQ(runner.get(), nullptr);
  EXPECT_FATAL(runner.process_frame(frame.data(), frame.size()),
               "runner operation called on an empty runner");
}

}  // namespace
}  // namespace model_runner
