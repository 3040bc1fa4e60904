// Context entries: parameter ranges, unknown ids, delays, resets, the energy detector kept
// running by its context, and contexts outliving their processor or VAD.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/entry/handles.h"
#include "core/entry/tests/entry_support.h"

namespace {

using namespace entry_testing;

// NaN compares false with everything, so a check written as "below the minimum or above the
// maximum" would let it through. The tables below pin that it is refused.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Lies outside the range of all parameters and probabilities here, so a getter that reports
// success without writing its output is noticed.
constexpr float kSentinel = -12345.0f;
constexpr QorProcessorParameter kBypass = QOR_PROCESSOR_PARAMETER_BYPASS;
constexpr QorProcessorParameter kLevel = QOR_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL;
// VoiceParameterRanges uses these three ids as array indices, so they have to stay 0 (hold), 1
// (sensitivity) and 2 (minimum).
constexpr QorVadParameter kHold = QOR_VAD_PARAMETER_SPEECH_HOLD_DURATION;
constexpr QorVadParameter kSensitivity = QOR_VAD_PARAMETER_SENSITIVITY;
constexpr QorVadParameter kMinimum = QOR_VAD_PARAMETER_MINIMUM_SPEECH_DURATION;

// A failed read marks the test as failed but does not stop it. The sentinel then comes back, so a
// comparison in the caller fails as well.
float processor_parameter(const QorProcessorContext* context, QorProcessorParameter id) {
  float value = kSentinel;
  EXPECT_EQ(qor_processor_context_get_parameter(context, id, &value), 0);
  return value;
}

float energy_parameter(const QorEnergyVadContext* context, QorVadParameter id) {
  float value = kSentinel;
  EXPECT_EQ(qor_energy_vad_context_get_parameter(context, id, &value), 0);
  return value;
}

float vad_parameter(const QorVadContext* context, QorVadParameter id) {
  float value = kSentinel;
  EXPECT_EQ(qor_vad_context_get_parameter(context, id, &value), 0);
  return value;
}

// Returns false when the call fails. An EXPECT_FALSE in the caller would then hold, but the check
// in here has already failed the test.
bool energy_speech(const QorEnergyVadContext* context) {
  bool speech = false;
  EXPECT_EQ(qor_energy_vad_context_is_speech_detected(context, &speech), 0);
  return speech;
}

bool vad_speech(const QorVadContext* context) {
  bool speech = false;
  EXPECT_EQ(qor_vad_context_is_speech_detected(context, &speech), 0);
  return speech;
}

// Gives the sentinel on failure, which is negative, so the "greater than 0" checks below cannot
// pass by accident.
float vad_probability(const QorVadContext* context) {
  float p = kSentinel;
  EXPECT_EQ(qor_vad_context_get_raw_probability(context, &p), 0);
  return p;
}

// The longest hold the 600-vote window carries: 300 hops at the rate, in seconds.
float max_hold(std::uint32_t rate, std::size_t hop) {
  // Worked out in double and rounded to float once, because the tests probe the limit to the last
  // bit. Hop 160 at 16000 Hz gives 300 x 160 / 16000 = 3 s.
  return static_cast<float>(300.0 * static_cast<double>(hop) / rate);
}

// Copies the block for each call, because processing overwrites its buffer and the next call needs
// the original signal again. A failed ASSERT leaves only this helper, not the calling test.
void process_blocks(QorProcessor* processor, const std::vector<float>& block, int count) {
  for (int i = 0; i < count; ++i) {
    std::vector<float> audio = block;
    ASSERT_EQ(qor_processor_process(processor, audio.data(), audio.size()), 0) << i;
  }
}

// The VAD takes its input as const, so the same block can be passed again without a copy.
void process_blocks(QorVad* vad, const std::vector<float>& block, int count) {
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(qor_vad_process(vad, block.data(), block.size()), 0) << i;
  }
}

// Results are compared as plain numbers in these tests: 0 is success, 1 a null pointer, 2 a value
// out of range or an unknown id.
TEST(ContextEntries, NullPointersAreRefusedBeforeAnyOtherCheck) {
  const ProcessorPtr processor = make_processor("enhancement-bare");
  const VadPtr vad = make_vad("dfn-vad-tiny");
  const ProcessorContextPtr pc = processor_context(processor.get());
  const EnergyContextPtr ec = energy_context(processor.get());
  const VadContextPtr vc = vad_context(vad.get());
  QorProcessorContext* pc_out = nullptr;
  QorEnergyVadContext* ec_out = nullptr;
  QorVadContext* vc_out = nullptr;
  size_t size = 0;
  float value = 0.0f;
  bool flag = false;
  constexpr std::uint32_t kUnknown = 77;  // the pointer check comes before the id check

  EXPECT_EQ(qor_processor_context_create(nullptr, processor.get()), 1);
  EXPECT_EQ(qor_processor_context_create(&pc_out, nullptr), 1);
  EXPECT_EQ(qor_processor_context_get_audio_delay(nullptr, &size), 1);
  EXPECT_EQ(qor_processor_context_get_audio_delay(pc.get(), nullptr), 1);
  EXPECT_EQ(qor_processor_context_get_parameter(nullptr, kLevel, &value), 1);
  // Two things are wrong at once, the id and the output pointer. Code 1 rather than 2 proves which
  // check comes first.
  EXPECT_EQ(qor_processor_context_get_parameter(pc.get(), kUnknown, nullptr), 1);
  // Null context, unknown id and NaN together: the null pointer must still decide the result.
  EXPECT_EQ(qor_processor_context_set_parameter(nullptr, kUnknown, kNaN), 1);
  EXPECT_EQ(qor_processor_context_reset(nullptr), 1);

  EXPECT_EQ(qor_energy_vad_context_create(nullptr, processor.get()), 1);
  EXPECT_EQ(qor_energy_vad_context_create(&ec_out, nullptr), 1);
  EXPECT_EQ(qor_energy_vad_context_get_parameter(nullptr, kHold, &value), 1);
  EXPECT_EQ(qor_energy_vad_context_get_parameter(ec.get(), kUnknown, nullptr), 1);
  EXPECT_EQ(qor_energy_vad_context_set_parameter(nullptr, kUnknown, kNaN), 1);
  EXPECT_EQ(qor_energy_vad_context_is_speech_detected(nullptr, &flag), 1);
  EXPECT_EQ(qor_energy_vad_context_is_speech_detected(ec.get(), nullptr), 1);
  EXPECT_EQ(qor_energy_vad_context_get_prediction_delay(nullptr, &size), 1);
  EXPECT_EQ(qor_energy_vad_context_get_prediction_delay(ec.get(), nullptr), 1);
  EXPECT_EQ(qor_energy_vad_context_reset(nullptr), 1);

  EXPECT_EQ(qor_vad_context_create(nullptr, vad.get()), 1);
  EXPECT_EQ(qor_vad_context_create(&vc_out, nullptr), 1);
  EXPECT_EQ(qor_vad_context_get_parameter(nullptr, kHold, &value), 1);
  EXPECT_EQ(qor_vad_context_get_parameter(vc.get(), kUnknown, nullptr), 1);
  EXPECT_EQ(qor_vad_context_set_parameter(nullptr, kUnknown, kNaN), 1);
  EXPECT_EQ(qor_vad_context_get_raw_probability(nullptr, &value), 1);
  EXPECT_EQ(qor_vad_context_get_raw_probability(vc.get(), nullptr), 1);
  EXPECT_EQ(qor_vad_context_is_speech_detected(nullptr, &flag), 1);
  EXPECT_EQ(qor_vad_context_is_speech_detected(vc.get(), nullptr), 1);
  EXPECT_EQ(qor_vad_context_get_prediction_delay(nullptr, &size), 1);
  EXPECT_EQ(qor_vad_context_get_prediction_delay(vc.get(), nullptr), 1);
  EXPECT_EQ(qor_vad_context_reset(nullptr), 1);

  // A refused create must not hand out a context; nothing in this test would destroy it.
  EXPECT_EQ(pc_out, nullptr);
  EXPECT_EQ(ec_out, nullptr);
  EXPECT_EQ(vc_out, nullptr);
}

// One setter call, the code it must return, and the value a getter must give afterwards, whether
// the call was accepted or refused.
struct ProcessorSetCase {
  QorProcessorParameter id;
  float value;
  QorErrorCode code;
  float read_back;  // from a context whose level was 0.5 and bypass off
};

class ProcessorParameterRanges : public testing::TestWithParam<ProcessorSetCase> {};

TEST_P(ProcessorParameterRanges, StoreOnlyValuesInRange) {
  const ProcessorSetCase& c = GetParam();
  const ProcessorPtr processor = make_processor("fixed");
  const ProcessorContextPtr context = processor_context(processor.get());
  // 0.5 differs from the level values in the table, so a level that was wrongly stored or lost
  // cannot look unchanged.
  ASSERT_EQ(qor_processor_context_set_parameter(context.get(), kLevel, 0.5f), 0);
  // EXPECT rather than ASSERT, so the stored value is still checked when the code is wrong.
  EXPECT_EQ(qor_processor_context_set_parameter(context.get(), c.id, c.value), c.code);
  EXPECT_EQ(processor_parameter(context.get(), c.id), c.read_back);
  // The other parameter is never touched.
  if (c.id == kLevel) {
    // Bypass was not set in this test, so 0.0 is its starting value.
    EXPECT_EQ(processor_parameter(context.get(), kBypass), 0.0f);
  } else {
    EXPECT_EQ(processor_parameter(context.get(), kLevel), 0.5f);
  }
}

// 1.0000001f rounds to the first float above 1, so the upper limit is tested with no slack. Bypass
// is a switch held as a float: 0.3 is accepted but reads back as 1.0, while a refused value leaves
// it at 0.0.
INSTANTIATE_TEST_SUITE_P(
    Table, ProcessorParameterRanges,
    testing::Values(
        ProcessorSetCase{kLevel, 1.0f, 0, 1.0f}, ProcessorSetCase{kLevel, 0.0f, 0, 0.0f},
        ProcessorSetCase{kLevel, 0.25f, 0, 0.25f}, ProcessorSetCase{kLevel, 1.0000001f, 2, 0.5f},
        ProcessorSetCase{kLevel, kNaN, 2, 0.5f}, ProcessorSetCase{kLevel, -0.1f, 2, 0.5f},
        ProcessorSetCase{kBypass, 0.3f, 0, 1.0f}, ProcessorSetCase{kBypass, 1.0f, 0, 1.0f},
        ProcessorSetCase{kBypass, 0.0f, 0, 0.0f}, ProcessorSetCase{kBypass, -0.1f, 2, 0.0f},
        ProcessorSetCase{kBypass, 1.5f, 2, 0.0f}, ProcessorSetCase{kBypass, kNaN, 2, 0.0f}));

// The table starts with bypass off, so there a refused write and a write of "off" look alike. Here
// bypass is on first, so the refused -0.1 must leave 1.0 in place and only the valid 0.0 clears
// it.
TEST(ContextEntries, BypassCanBeTurnedOffAgain) {
  const ProcessorPtr processor = make_processor("fixed");
  const ProcessorContextPtr context = processor_context(processor.get());
  ASSERT_EQ(qor_processor_context_set_parameter(context.get(), kBypass, 0.3f), 0);
  EXPECT_EQ(qor_processor_context_set_parameter(context.get(), kBypass, -0.1f), 2);
  EXPECT_EQ(processor_parameter(context.get(), kBypass), 1.0f);
  EXPECT_EQ(qor_processor_context_set_parameter(context.get(), kBypass, 0.0f), 0);
  EXPECT_EQ(processor_parameter(context.get(), kBypass), 0.0f);
}

// One voice-activity setter call; `energy` picks the family.
struct VoiceSetCase {
  bool energy;
  QorVadParameter id;
  float value;
  QorErrorCode code;
};

class VoiceParameterRanges : public testing::TestWithParam<VoiceSetCase> {};

// Builds both families for each case and sends the call to one of them, then checks all three
// parameters of that family, so a write that lands in the wrong slot is caught.
TEST_P(VoiceParameterRanges, StoreOnlyValuesInRange) {
  const VoiceSetCase& c = GetParam();
  const ProcessorPtr processor = make_processor("enhancement-bare");
  const VadPtr vad = make_vad("dfn-vad-tiny");
  const EnergyContextPtr ec = energy_context(processor.get());
  const VadContextPtr vc = vad_context(vad.get());
  auto get = [&](QorVadParameter id) {
    return c.energy ? energy_parameter(ec.get(), id) : vad_parameter(vc.get(), id);
  };
  // Must be in id order, since the loop below looks values up with before[id]. Reading the
  // defaults first keeps the table free of them.
  const float before[3] = {get(kHold), get(kSensitivity), get(kMinimum)};
  const QorErrorCode code = c.energy ? qor_energy_vad_context_set_parameter(ec.get(), c.id, c.value)
                                     : qor_vad_context_set_parameter(vc.get(), c.id, c.value);
  EXPECT_EQ(code, c.code);
  for (QorVadParameter id : {kHold, kSensitivity, kMinimum}) {
    // The new value is expected only for the parameter that was set, and only if the call was to
    // succeed. A refused NaN therefore expects the old value, which avoids comparing NaN with
    // itself.
    const float expected = id == c.id && c.code == 0 ? c.value : before[id];
    EXPECT_EQ(get(id), expected) << "parameter " << id;
  }
}

// Neither object is initialised, so the hold limits come from the models' own rate and hop: 3 s
// for the energy detector and 300 x 16 / 16000 = 0.3 s for the VAD. That is why 3.0000002f, the
// next float above 3, and 0.31f are refused. 15.000001f likewise is the next float above 15.
INSTANTIATE_TEST_SUITE_P(
    Table, VoiceParameterRanges,
    testing::Values(
        // Energy detector: sensitivity 1 ... 15 (the threshold is 10^-sensitivity).
        VoiceSetCase{true, kSensitivity, 1.0f, 0}, VoiceSetCase{true, kSensitivity, 15.0f, 0},
        VoiceSetCase{true, kSensitivity, 0.5f, 2}, VoiceSetCase{true, kSensitivity, 15.000001f, 2},
        VoiceSetCase{true, kSensitivity, kNaN, 2}, VoiceSetCase{true, kMinimum, 0.0f, 0},
        VoiceSetCase{true, kMinimum, 1.0f, 0}, VoiceSetCase{true, kMinimum, 1.0000001f, 2},
        VoiceSetCase{true, kMinimum, -0.01f, 2}, VoiceSetCase{true, kHold, 0.0f, 0},
        VoiceSetCase{true, kHold, 1.25f, 0}, VoiceSetCase{true, kHold, -0.01f, 2},
        VoiceSetCase{true, kHold, kNaN, 2}, VoiceSetCase{true, kHold, 3.0000002f, 2},
        // VAD model: sensitivity 0 ... 1 (a probability threshold).
        VoiceSetCase{false, kSensitivity, 0.0f, 0}, VoiceSetCase{false, kSensitivity, 1.0f, 0},
        VoiceSetCase{false, kSensitivity, 1.5f, 2}, VoiceSetCase{false, kSensitivity, -0.01f, 2},
        VoiceSetCase{false, kSensitivity, kNaN, 2}, VoiceSetCase{false, kMinimum, 1.0f, 0},
        VoiceSetCase{false, kMinimum, 1.0000001f, 2}, VoiceSetCase{false, kHold, 0.125f, 0},
        VoiceSetCase{false, kHold, 0.31f, 2}, VoiceSetCase{false, kHold, kNaN, 2}));

struct HoldCase {
  const char* what;
  std::uint32_t rate;  // 0: not initialised, the model's own rate and hop apply
  std::size_t hop;     // hop at that rate
};

// A hold equal to the maximum at the current configuration is accepted; the next float up is
// refused. The maximum follows the stream rate at every initialisation.
TEST(ContextEntries, HoldUpToTheMaximumOfTheCurrentConfiguration) {
  const ProcessorPtr processor = make_processor("enhancement-bare");  // 16 kHz, hop 160
  const VadPtr vad = make_vad("dfn-vad-tiny");                        // 16 kHz, hop 16
  const EnergyContextPtr ec = energy_context(processor.get());
  const VadContextPtr vc = vad_context(vad.get());
  // Rate 0 means the step runs before any initialisation; the hops are then those of the models.
  struct Step {
    std::uint32_t rate;
    std::size_t energy_hop, vad_hop;  // floor(rate x model hop / model rate)
  };
  // At 22050 Hz the exact hops would be 220.5 and 22.05, cut to 220 and 22. The energy limit thus
  // falls from 3 s to 66000 / 22050, about 2.9932 s, and is 3 s again at 8000 Hz. A limit kept
  // from an earlier step would fail.
  for (const Step step : {Step{0, 160, 16}, Step{22050, 220, 22}, Step{8000, 80, 8}}) {
    const std::uint32_t rate = step.rate == 0 ? 16000 : step.rate;
    SCOPED_TRACE(testing::Message() << "rate " << rate);
    if (step.rate != 0) {
      // The block length of 256 is not a multiple of any hop used here and does not enter the
      // expected limit, which depends on hop and rate alone.
      ASSERT_EQ(qor_processor_initialize(processor.get(), rate, 256, false), 0);
      ASSERT_EQ(qor_vad_initialize(vad.get(), rate, 256, false), 0);
    }
    const float energy_max = max_hold(rate, step.energy_hop);
    const float vad_max = max_hold(rate, step.vad_hop);
    // nextafter towards 10 gives the smallest float above the limit, so a comparison with even one
    // unit of slack would accept it.
    EXPECT_EQ(
        qor_energy_vad_context_set_parameter(ec.get(), kHold, std::nextafter(energy_max, 10.0f)),
        2);
    EXPECT_EQ(qor_vad_context_set_parameter(vc.get(), kHold, std::nextafter(vad_max, 10.0f)), 2);
    EXPECT_EQ(qor_energy_vad_context_set_parameter(ec.get(), kHold, energy_max), 0);
    EXPECT_EQ(qor_vad_context_set_parameter(vc.get(), kHold, vad_max), 0);
    // The limit must be stored exactly as given, with no rounding on the way in or out.
    EXPECT_EQ(energy_parameter(ec.get(), kHold), energy_max);
    EXPECT_EQ(vad_parameter(vc.get(), kHold), vad_max);
  }
}

TEST(ContextEntries, UnknownIdsAreRefusedAndChangeNothing) {
  const ProcessorPtr processor = make_processor("enhancement-bare");
  const VadPtr vad = make_vad("dfn-vad-tiny");
  const ProcessorContextPtr pc = processor_context(processor.get());
  const EnergyContextPtr ec = energy_context(processor.get());
  const VadContextPtr vc = vad_context(vad.get());
  // Values other than the defaults, so that a refused call that put the defaults back would be
  // seen as well.
  ASSERT_EQ(qor_processor_context_set_parameter(pc.get(), kLevel, 0.5f), 0);
  ASSERT_EQ(qor_energy_vad_context_set_parameter(ec.get(), kMinimum, 0.25f), 0);
  ASSERT_EQ(qor_vad_context_set_parameter(vc.get(), kMinimum, 0.25f), 0);

  // 2 is the first unknown processor id and 3 the first unknown voice id. The largest 32-bit value
  // would turn into -1 if an id were handled as signed, and so could pass a check for the upper
  // end only.
  for (const std::uint32_t id : {2u, 3u, 1000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << "id " << id);
    float out = kSentinel;
    if (id >= 2) {
      EXPECT_EQ(qor_processor_context_get_parameter(pc.get(), id, &out), 2);
      // In range for both known parameters, so storing it anywhere would show.
      EXPECT_EQ(qor_processor_context_set_parameter(pc.get(), id, 0.75f), 2);
    }
    // Id 2 is left out here because it is the minimum speech duration for both voice families and
    // would be accepted.
    if (id >= 3) {
      EXPECT_EQ(qor_energy_vad_context_get_parameter(ec.get(), id, &out), 2);
      EXPECT_EQ(qor_vad_context_get_parameter(vc.get(), id, &out), 2);
      // 0.75 is a valid minimum duration, so storing it there by mistake would replace the 0.25
      // set above.
      EXPECT_EQ(qor_energy_vad_context_set_parameter(ec.get(), id, 0.75f), 2);
      EXPECT_EQ(qor_vad_context_set_parameter(vc.get(), id, 0.75f), 2);
    }
    // A refused getter must leave the caller's variable as it was.
    EXPECT_EQ(out, kSentinel);
  }
  EXPECT_EQ(processor_parameter(pc.get(), kLevel), 0.5f);
  EXPECT_EQ(processor_parameter(pc.get(), kBypass), 0.0f);
  EXPECT_EQ(energy_parameter(ec.get(), kHold), 0.03f);  // the model's defaults
  EXPECT_EQ(energy_parameter(ec.get(), kSensitivity), 6.0f);
  EXPECT_EQ(energy_parameter(ec.get(), kMinimum), 0.25f);
  EXPECT_EQ(vad_parameter(vc.get(), kHold), 0.03f);
  EXPECT_EQ(vad_parameter(vc.get(), kSensitivity), 0.5f);
  EXPECT_EQ(vad_parameter(vc.get(), kMinimum), 0.25f);
}

// Before the first initialisation contexts report the model's delay at its own rate
// (N - H + F x H); afterwards the buffering latency plus that delay at the stream rate. A
// context made before the initialisation sees the change.
TEST(ContextEntries, DelaysBeforeAndAfterInitialisation) {
  const ProcessorPtr processor = make_processor("fixed");  // 48 kHz, N 960, H 480, F 0
  const VadPtr vad = make_vad("dfn-vad-tiny");             // 16 kHz, N 32, H 16, F 2
  const ProcessorContextPtr early_pc = processor_context(processor.get());
  const EnergyContextPtr early_ec = energy_context(processor.get());
  const VadContextPtr early_vc = vad_context(vad.get());
  // Reads all three delays so they can be compared as one list: audio, energy detector, VAD. It
  // uses EXPECT because an ASSERT cannot be used in a function that returns a value.
  auto delays = [](const QorProcessorContext* pc, const QorEnergyVadContext* ec,
                   const QorVadContext* vc) {
    std::size_t a = 0, b = 0, c = 0;
    EXPECT_EQ(qor_processor_context_get_audio_delay(pc, &a), 0);
    EXPECT_EQ(qor_energy_vad_context_get_prediction_delay(ec, &b), 0);
    EXPECT_EQ(qor_vad_context_get_prediction_delay(vc, &c), 0);
    return std::vector<std::size_t>{a, b, c};
  };
  // Fixed model: 960 - 480 + 0 x 480 = 480, for audio and energy detector alike, as both belong to
  // the one processor. VAD: 32 - 16 + 2 x 16 = 48.
  EXPECT_EQ(delays(early_pc.get(), early_ec.get(), early_vc.get()),
            (std::vector<std::size_t>{480, 480, 48}));

  // 44100 Hz, blocks of 512: hop 441, latency 440, N 882. 48000 Hz, blocks of 48: hop 48,
  // no latency, N 96, so 96 - 48 + 2 x 48.
  ASSERT_EQ(qor_processor_initialize(processor.get(), 44100, 512, false), 0);
  ASSERT_EQ(qor_vad_initialize(vad.get(), 48000, 48, false), 0);
  const ProcessorContextPtr late_pc = processor_context(processor.get());
  const EnergyContextPtr late_ec = energy_context(processor.get());
  const VadContextPtr late_vc = vad_context(vad.get());
  // The processor gives 440 + (882 - 441 + 0 x 441) = 881 samples for both of its contexts; the
  // VAD gives 0 + 144. All are counted at the stream rate, not the model's.
  const std::vector<std::size_t> expected{881, 881, 144};
  // The early contexts must agree with the late ones, so a context cannot keep a delay from the
  // time it was made.
  EXPECT_EQ(delays(early_pc.get(), early_ec.get(), early_vc.get()), expected);
  EXPECT_EQ(delays(late_pc.get(), late_ec.get(), late_vc.get()), expected);

  // A refused initialisation keeps the last good delay.
  EXPECT_EQ(qor_processor_initialize(processor.get(), 4000, 512, false), 4);
  // The rate of 4000 Hz was refused with code 4, yet the contexts still report 881. A failed
  // attempt must not publish a partly computed delay.
  EXPECT_EQ(delays(late_pc.get(), late_ec.get(), late_vc.get()), expected);
}

// A reset drops the buffered audio: the block that would have come out delayed never does.
TEST(ContextEntries, ProcessorResetDropsBufferedAudio) {
  const std::vector<float> signal = tone(480, 0.5f, 440.0, 48000);
  const std::vector<float> silence(480, 0.0f);
  // The run without a reset is the control: it shows that the delayed block really would come out,
  // so the silence in the other run is due to the reset.
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "no reset");
    // A new processor for each run, so no audio or state carries over from the first.
    const ProcessorPtr processor = make_processor("fixed");  // delay 480: one block
    ASSERT_EQ(qor_processor_initialize(processor.get(), 48000, 480, false), 0);
    const ProcessorContextPtr context = processor_context(processor.get());
    process_blocks(processor.get(), signal, 1);
    if (reset) {
      ASSERT_EQ(qor_processor_context_reset(context.get()), 0);
    }
    // The second input is pure silence, so any sound in the output can only come from the block
    // before. The buffer is processed in place and then holds that output.
    std::vector<float> out = silence;
    ASSERT_EQ(qor_processor_process(processor.get(), out.data(), out.size()), 0);
    float peak = 0.0f;
    for (const float x : out) peak = std::max(peak, std::fabs(x));
    if (reset) {
      // Exactly zero, not merely quiet: a trace of the old block would fail.
      EXPECT_EQ(peak, 0.0f);
    } else {
      // The tone's amplitude is 0.5, so 0.4 leaves some room for processing while still proving
      // that the tone came through.
      EXPECT_GT(peak, 0.4f);
    }
  }
}

// With the longest hold, a long tone keeps speech declared through the following silence; a
// reset clears the decision at once and empties the votes, so silence after it is no speech.
TEST(ContextEntries, EnergyResetClearsDecisionAndVotes) {
  const std::vector<float> signal = tone(160, 0.5f, 440.0, 16000);
  const std::vector<float> silence(160, 0.0f);
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "no reset");
    const ProcessorPtr processor = make_processor("enhancement-bare");
    ASSERT_EQ(qor_processor_initialize(processor.get(), 16000, 160, false), 0);
    const EnergyContextPtr context = energy_context(processor.get());
    // The limit at 16 kHz with hop 160 is 3 s, or 300 blocks of 160 samples.
    ASSERT_EQ(qor_energy_vad_context_set_parameter(context.get(), kHold, max_hold(16000, 160)), 0);
    // 400 blocks are 4 s of tone, longer than the 300-hop hold, so the votes for speech are
    // plentiful when the silence begins.
    process_blocks(processor.get(), signal, 400);
    EXPECT_TRUE(energy_speech(context.get()));
    // 20 blocks are 0.2 s of silence, far inside the 3 s hold.
    process_blocks(processor.get(), silence, 20);
    EXPECT_TRUE(energy_speech(context.get()));  // held
    if (reset) {
      ASSERT_EQ(qor_energy_vad_context_reset(context.get()), 0);
      // Read before another block is processed, so the reset itself must clear the decision
      // instead of leaving that to the next hop.
      EXPECT_FALSE(energy_speech(context.get()));
    }
    process_blocks(processor.get(), silence, 1);
    // This block separates the two halves of a reset. If only the decision had been cleared, the
    // remaining votes would declare speech again here; without a reset the hold still applies
    // after 21 silent blocks.
    EXPECT_EQ(energy_speech(context.get()), !reset);
  }
}

TEST(ContextEntries, VadResetClearsDecisionAndProbabilityUntilTheNextHop) {
  const VadPtr vad = make_vad("dfn-vad-tiny");
  // The block equals the model's hop of 16 samples, so one process call is one hop, as the single
  // call at the end of the test relies on.
  ASSERT_EQ(qor_vad_initialize(vad.get(), 16000, 16, false), 0);
  const VadContextPtr context = vad_context(vad.get());
  ASSERT_EQ(qor_vad_context_set_parameter(context.get(), kSensitivity, 0.0f), 0);  // any p > 0
  const std::vector<float> signal = tone(16, 0.5f, 440.0, 16000);
  // 20 hops of the same short block give the model time to fill its history and the detector
  // enough votes to declare speech.
  process_blocks(vad.get(), signal, 20);
  EXPECT_TRUE(vad_speech(context.get()));
  EXPECT_GT(vad_probability(context.get()), 0.0f);

  ASSERT_EQ(qor_vad_context_reset(context.get()), 0);
  EXPECT_FALSE(vad_speech(context.get()));
  // The raw probability goes to 0 along with the decision, rather than keeping the result of the
  // last hop.
  EXPECT_EQ(vad_probability(context.get()), 0.0f);
  // The settings are not part of the reset.
  EXPECT_EQ(vad_parameter(context.get(), kSensitivity), 0.0f);

  // A single hop is enough to bring both back, so the reset does not leave the VAD disabled.
  process_blocks(vad.get(), signal, 1);
  EXPECT_GT(vad_probability(context.get()), 0.0f);
  EXPECT_TRUE(vad_speech(context.get()));
}

// At level 0 a processor only delays its input; an energy-VAD context makes the model (and so
// the detector) run, for good.
TEST(ContextEntries, EnergyContextKeepsTheModelRunning) {
  const ProcessorPtr processor = make_processor("enhancement-bare");
  ASSERT_EQ(qor_processor_initialize(processor.get(), 16000, 160, false), 0);
  const ProcessorContextPtr pc = processor_context(processor.get());
  ASSERT_EQ(qor_processor_context_set_parameter(pc.get(), kLevel, 0.0f), 0);
  const std::vector<float> signal = tone(160, 0.5f, 440.0, 16000);
  // A reference to the live counters, so the checks below see the running totals. It is valid only
  // while the processor exists.
  const auto& counters = processor->core->counters();

  process_blocks(processor.get(), signal, 10);
  // 10 blocks of 160 samples make 1600, all counted as not processed because level 0 needs no
  // model output.
  EXPECT_EQ(counters.processed, 0u);
  EXPECT_EQ(counters.not_processed, 1600u);

  // Making the context is enough to start the model. The level stays at 0 and no voice parameter
  // is set.
  EnergyContextPtr ec = energy_context(processor.get());
  process_blocks(processor.get(), signal, 10);
  // The next 1600 samples went through the model, and speech is found in them although the audible
  // output is still only delayed.
  EXPECT_EQ(counters.processed, 1600u);
  EXPECT_TRUE(energy_speech(ec.get()));

  // Dropping the last energy context does not stop the model again: the processed count goes on to
  // 3200 while the other stays at 1600.
  ec.reset();
  process_blocks(processor.get(), signal, 10);
  EXPECT_EQ(counters.processed, 3200u);
  EXPECT_EQ(counters.not_processed, 1600u);
}

// Contexts hold the shared records, not the object: after the processor and the VAD are gone
// they read the last values written and still take writes.
TEST(ContextEntries, ContextsOutliveTheirOwner) {
  // These two handles are not const because the test destroys them midway, while the contexts live
  // to the end.
  ProcessorPtr processor = make_processor("enhancement-bare");
  VadPtr vad = make_vad("dfn-vad-tiny");
  ASSERT_EQ(qor_processor_initialize(processor.get(), 16000, 160, false), 0);
  ASSERT_EQ(qor_vad_initialize(vad.get(), 16000, 16, false), 0);
  const ProcessorContextPtr pc = processor_context(processor.get());
  const EnergyContextPtr ec = energy_context(processor.get());
  const VadContextPtr vc = vad_context(vad.get());
  // Not the default level, so the later read proves that the stored value survived and not that a
  // fresh record was made.
  ASSERT_EQ(qor_processor_context_set_parameter(pc.get(), kLevel, 0.25f), 0);
  ASSERT_EQ(qor_vad_context_set_parameter(vc.get(), kSensitivity, 0.0f), 0);
  process_blocks(processor.get(), tone(160, 0.5f, 440.0, 16000), 20);
  process_blocks(vad.get(), tone(16, 0.5f, 440.0, 16000), 20);
  // Kept to compare exactly after the VAD is gone; nothing writes the probability in between.
  const float probability = vad_probability(vc.get());
  // Speech must be declared before the owners go, or the later checks would say nothing about a
  // value being kept.
  ASSERT_TRUE(energy_speech(ec.get()));
  ASSERT_TRUE(vad_speech(vc.get()));
  processor.reset();
  vad.reset();

  std::size_t delay = 0;
  EXPECT_EQ(qor_processor_context_get_audio_delay(pc.get(), &delay), 0);
  EXPECT_EQ(delay, 160u);  // 320 - 160 + 0 x 160
  EXPECT_EQ(qor_energy_vad_context_get_prediction_delay(ec.get(), &delay), 0);
  // The energy detector shares the processor's delay: block and hop are both 160, so no buffering
  // is added.
  EXPECT_EQ(delay, 160u);
  EXPECT_EQ(qor_vad_context_get_prediction_delay(vc.get(), &delay), 0);
  // 32 - 16 + 2 x 16, again without buffering, since the VAD's blocks equal its hop.
  EXPECT_EQ(delay, 48u);
  EXPECT_EQ(processor_parameter(pc.get(), kLevel), 0.25f);
  EXPECT_TRUE(energy_speech(ec.get()));
  EXPECT_TRUE(vad_speech(vc.get()));
  EXPECT_EQ(vad_probability(vc.get()), probability);

  // Writes go to records that no processing will read again, but they must still be range-checked,
  // stored and readable.
  EXPECT_EQ(qor_processor_context_set_parameter(pc.get(), kBypass, 1.0f), 0);
  EXPECT_EQ(processor_parameter(pc.get(), kBypass), 1.0f);
  EXPECT_EQ(qor_energy_vad_context_set_parameter(ec.get(), kSensitivity, 9.0f), 0);
  EXPECT_EQ(energy_parameter(ec.get(), kSensitivity), 9.0f);
  EXPECT_EQ(qor_vad_context_set_parameter(vc.get(), kMinimum, 0.5f), 0);
  EXPECT_EQ(vad_parameter(vc.get(), kMinimum), 0.5f);
  // With no owner left to act on a request, the resets still succeed, and the detector resets must
  // clear the shared results themselves for the reads below to hold.
  EXPECT_EQ(qor_processor_context_reset(pc.get()), 0);
  EXPECT_EQ(qor_energy_vad_context_reset(ec.get()), 0);
  EXPECT_EQ(qor_vad_context_reset(vc.get()), 0);
  EXPECT_FALSE(energy_speech(ec.get()));
  EXPECT_FALSE(vad_speech(vc.get()));
  EXPECT_EQ(vad_probability(vc.get()), 0.0f);
}

}  // namespace
