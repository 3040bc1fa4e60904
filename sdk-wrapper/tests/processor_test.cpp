/*
 * Drives a Processor over an enhancement model through construction, initialisation, processing
 * and moves. The constructor throws SdkError, while initialize and process return it as an
 * optional that is empty on success. A block is accepted only after a successful initialize. The
 * flag from initialized records that one has succeeded, not that the core is ready now. Contexts
 * stay usable after their processor is destroyed.
 */
#include "sdk-wrapper/src/processor.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk-wrapper/src/error.h"
#include "sdk-wrapper/src/model.h"
#include "sdk-wrapper/tests/preset_models.h"
#include "tests/support/cpp/alloc_counter.h"

namespace qor_sdk_wrapper {
namespace {

using testing::load_preset;

// Loaded on first use and then shared, so the model file is written and read once for the tests
// that use it.
const ModelHandle& enhancer() {
  static ModelHandle model = load_preset("dfn-tiny");
  return model;
}

// Reduces an error to its kind for comparison. Success stays empty and so never equals a kind.
std::optional<SdkError::Kind> kind_of(const std::optional<SdkError>& error) {
  return error ? std::optional(error->kind()) : std::nullopt;
}

TEST(WrapperProcessor, NewRefusesModelsOfOtherKinds) {
  const ModelHandle vad = load_preset("dfn-vad-tiny");
  try {
    Processor processor(vad.get(), nullptr);
    ADD_FAILURE() << "a processor over a voice-activity model";
  } catch (const SdkError& error) {
    EXPECT_EQ(error.kind(), SdkError::Kind::ModelTypeUnsupported);
  }
}

TEST(WrapperProcessor, InitialisedFlagFollowsSuccessfulInitialisations) {
  Processor processor(enhancer().get(), nullptr);
  std::vector<float> block(480, 0.25f);
  // Never initialised: refused without reaching the core, the samples untouched.
  EXPECT_FALSE(processor.initialized());
  EXPECT_EQ(kind_of(processor.process(block.data(), block.size())), SdkError::Kind::NotInitialized);
  EXPECT_EQ(block, std::vector<float>(480, 0.25f));
  EXPECT_EQ(kind_of(processor.initialize(4000, 480, false)),
            SdkError::Kind::AudioConfigUnsupported);
  EXPECT_FALSE(processor.initialized());

  EXPECT_EQ(processor.initialize(48000, 480, false), std::nullopt);
  EXPECT_TRUE(processor.initialized());
  EXPECT_EQ(processor.process(block.data(), block.size()), std::nullopt);
  // One sample short of the 480 agreed in initialize.
  EXPECT_EQ(kind_of(processor.process(block.data(), 479)), SdkError::Kind::AudioConfigMismatch);

  // A failed re-initialisation keeps the flag, while the core answers 3 until the next success.
  EXPECT_EQ(kind_of(processor.initialize(48000, 0, false)), SdkError::Kind::AudioConfigUnsupported);
  EXPECT_TRUE(processor.initialized());
  // The flag is still set, so the wrapper lets the call through and this error is the core's code
  // 3 translated.
  EXPECT_EQ(kind_of(processor.process(block.data(), block.size())), SdkError::Kind::NotInitialized);
}

TEST(WrapperProcessor, ProcessNeitherAllocatesNorLocks) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "the sanitizer owns malloc";
  Processor processor(enhancer().get(), nullptr);
  ASSERT_EQ(processor.initialize(48000, 480, true), std::nullopt);
  // A context, as a parameter change and a reset request are picked up by process.
  ProcessorContextHandle context = processor.new_context();
  EnergyVadContextHandle energy = processor.new_energy_vad_context();
  std::vector<float> block(480, 0.1f);
  // An uncounted first call keeps anything allocated on first use out of the measurement.
  ASSERT_EQ(processor.process(block.data(), block.size()), std::nullopt);
  // The change and the reset are requested before counting starts, so the first counted process
  // call is the one that finds them pending.
  ASSERT_EQ(qor_processor_context_set_parameter(context.get(), 1, 0.5f), 0);
  ASSERT_EQ(qor_processor_context_reset(context.get()), 0);
  // The assertions below lie inside the scope too, so the zero counts also depend on passing
  // assertions not allocating or locking.
  qor_testing::CountingScope scope;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(processor.process(block.data(), block.size()), std::nullopt);
  }
  // The failures travel as values too.
  ASSERT_EQ(kind_of(processor.process(block.data(), 481)), SdkError::Kind::AudioConfigMismatch);
  // An empty block succeeds, whereas 481 samples, one above the initialised 480, were refused.
  ASSERT_EQ(processor.process(block.data(), 0), std::nullopt);
  EXPECT_EQ(scope.counts().allocations, 0u);
  EXPECT_EQ(scope.counts().locks, 0u);
}

TEST(WrapperProcessor, MovedRecordKeepsOneHandleAndContextsOutliveIt) {
  ProcessorContextHandle context;
  {
    auto cell = std::make_shared<Processor>(Processor(enhancer().get(), nullptr));
    ASSERT_EQ(cell->initialize(16000, 160, false), std::nullopt);
    // The handle and the flag move together. The source is left with a null handle, so the core
    // processor has one owner.
    Processor moved = std::move(*cell);
    EXPECT_TRUE(moved.initialized());
    EXPECT_EQ(cell->handle(), nullptr);
    context = moved.new_context();
    ASSERT_EQ(qor_processor_context_set_parameter(context.get(), 1, 0.25f), 0);
    moved.terminate_session();
    // Ending the session a second time must be harmless.
    moved.terminate_session();
  }  // `moved` destroys the core processor here, `cell` has nothing left to destroy
  float level = 0.0f;
  ASSERT_EQ(qor_processor_context_get_parameter(context.get(), 1, &level), 0);
  // Exact comparison works because 0.25 has an exact float representation.
  EXPECT_EQ(level, 0.25f);
}

}  // namespace
}  // namespace qor_sdk_wrapper
