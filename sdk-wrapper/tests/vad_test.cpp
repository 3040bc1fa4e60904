/*
 * Tests the voice activity detector's wrapper over a small preset model. A detector is built from
 * a model handle, initialised with an audio layout, and then fed blocks of that layout, while
 * contexts obtained from it change parameters and request resets. The tests follow the error kinds
 * through wrong orders of calls and wrong sizes, check that processing stays free of allocations
 * and locks, and check what remains usable after a move or after the detector is gone.
 */
#include "sdk-wrapper/src/vad.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sdk-wrapper/src/error.h"
#include "sdk-wrapper/src/model.h"
#include "sdk-wrapper/tests/preset_models.h"
#include "tests/support/cpp/alloc_counter.h"

namespace qor_sdk_wrapper {
namespace {

using testing::load_preset;

// 16 kHz, FFT 32, hop 16; sensitivity 0.5.
const ModelHandle& detector_model() {
  // Loaded on the first call and shared by the tests that follow, so they must leave the model as
  // they found it.
  static ModelHandle model = load_preset("dfn-vad-tiny");
  return model;
}

// Reduces an error to its kind, so that tests do not depend on message text. An empty result means
// success and compares unequal to every kind.
std::optional<SdkError::Kind> kind_of(const std::optional<SdkError>& error) {
  return error ? std::optional(error->kind()) : std::nullopt;
}

TEST(WrapperVad, NewRefusesModelsOfOtherKinds) {
  const ModelHandle enhancer = load_preset("dfn-tiny");
  try {
    Vad vad(enhancer.get(), nullptr);
    // Reached only if the constructor does not throw. Without it, an accepted model would let the
    // test pass unnoticed.
    ADD_FAILURE() << "a detector over an enhancement model";
  } catch (const SdkError& error) {
    EXPECT_EQ(error.kind(), SdkError::Kind::ModelTypeUnsupported);
  }
}

TEST(WrapperVad, InitialisedFlagFollowsSuccessfulInitialisations) {
  Vad vad(detector_model().get(), nullptr);
  const std::vector<float> block(16, 0.25f);
  EXPECT_FALSE(vad.initialized());
  EXPECT_EQ(kind_of(vad.process(block.data(), block.size())), SdkError::Kind::NotInitialized);
  EXPECT_EQ(kind_of(vad.initialize(4000, 16, false)), SdkError::Kind::AudioConfigUnsupported);
  EXPECT_FALSE(vad.initialized());

  EXPECT_EQ(vad.initialize(16000, 16, false), std::nullopt);
  EXPECT_TRUE(vad.initialized());
  EXPECT_EQ(vad.process(block.data(), block.size()), std::nullopt);
  // The block length must match the configured 16 exactly: one sample fewer is refused just like
  // one sample more.
  EXPECT_EQ(kind_of(vad.process(block.data(), 15)), SdkError::Kind::AudioConfigMismatch);
  EXPECT_EQ(kind_of(vad.process(block.data(), 17)), SdkError::Kind::AudioConfigMismatch);

  // A failed re-initialisation keeps the flag, while the core answers 3 until the next success.
  EXPECT_EQ(kind_of(vad.initialize(16000, 0, false)), SdkError::Kind::AudioConfigUnsupported);
  EXPECT_TRUE(vad.initialized());
  EXPECT_EQ(kind_of(vad.process(block.data(), block.size())), SdkError::Kind::NotInitialized);
}

TEST(WrapperVad, ProcessNeitherAllocatesNorLocks) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "the sanitizer owns malloc";
  Vad vad(detector_model().get(), nullptr);
  ASSERT_EQ(vad.initialize(16000, 48, true), std::nullopt);
  // Parameter changes and a reset request are picked up by process.
  VadContextHandle context = vad.new_context();
  const std::vector<float> block(48, 0.1f);
  // This first block, the parameter change and the reset request all come before counting starts.
  // The first counted call is therefore the one that has to pick up both changes.
  ASSERT_EQ(vad.process(block.data(), block.size()), std::nullopt);
  ASSERT_EQ(qor_vad_context_set_parameter(context.get(), 1, 0.25f), 0);
  ASSERT_EQ(qor_vad_context_reset(context.get()), 0);
  qor_testing::CountingScope scope;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(vad.process(block.data(), block.size()), std::nullopt);
  }
  // The refusal is counted too, so building the mismatch error must not allocate either.
  ASSERT_EQ(kind_of(vad.process(block.data(), 49)), SdkError::Kind::AudioConfigMismatch);
  // An empty block is accepted although the configured length is 48, so zero is not treated as a
  // mismatch.
  ASSERT_EQ(vad.process(block.data(), 0), std::nullopt);
  EXPECT_EQ(scope.counts().allocations, 0u);
  EXPECT_EQ(scope.counts().locks, 0u);
}

TEST(WrapperVad, MovedRecordKeepsOneHandleAndContextsOutliveIt) {
  // Declared outside the block so that it outlives both detector records and can be read after
  // they are destroyed.
  VadContextHandle context;
  {
    auto cell = std::make_shared<Vad>(Vad(detector_model().get(), nullptr));
    ASSERT_EQ(cell->initialize(16000, 16, false), std::nullopt);
    Vad moved = std::move(*cell);
    EXPECT_TRUE(moved.initialized());
    // The moved-from record must give up its handle, or both destructors would release the same
    // detector.
    EXPECT_EQ(cell->handle(), nullptr);
    context = moved.new_context();
    EXPECT_EQ(vad_context_get_parameter(context.get(), 1), 0.5f);  // the model's sensitivity
    ASSERT_EQ(qor_vad_context_set_parameter(context.get(), 2, 0.25f), 0);
    moved.terminate_session();
    // Ending the session a second time must be harmless, as must the destruction that follows.
    moved.terminate_session();
  }  // `moved` destroys the core detector here, `cell` has nothing left to destroy
  EXPECT_EQ(vad_context_get_parameter(context.get(), 2), 0.25f);
}

}  // namespace
}  // namespace qor_sdk_wrapper
