"""ProcessorContext and EnergyVadContext: parameters, deprecations, resets and delays."""

import math
import warnings

import numpy as np
import pytest

import qor_sdk
from support import qormodel as q
from support import qormodel_networks as n

P = qor_sdk.ProcessorParameter
V = qor_sdk.VadParameter
RATE, BLOCK = 48000, 480
VOICE_GAIN = "ProcessorParameter.VoiceGain is deprecated and has no effect"
PARAMETER_METHOD = "parameter() is deprecated, use get_parameter() instead"
OUT_OF_RANGE = ("Parameter value is outside the acceptable range. Check documentation for "
                "valid values.")


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    model, header = n.NETWORK_PRESETS["dfn-tiny"]()
    path = tmp_path_factory.mktemp("contexts") / "dfn-tiny.qormodel"
    path.write_bytes(q.build(model, header))
    return qor_sdk.Model.from_file(str(path))


@pytest.fixture
def processor(model):
    return qor_sdk.Processor(model, qor_sdk.ProcessorConfig(RATE, BLOCK))


def noise(count, seed=2, scale=0.3):
    return np.random.default_rng(seed).uniform(-scale, scale, count).astype(np.float32)


def deprecations(caught):
    return [(w.category, str(w.message)) for w in caught]


# --- ProcessorContext ----------------------------------------------------------------------


def test_voice_gain_reads_one_with_one_warning(processor):
    context = processor.get_context()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert context.get_parameter(P.VoiceGain) == 1.0
    assert deprecations(caught) == [(DeprecationWarning, VOICE_GAIN)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert context.parameter(P.VoiceGain) == 1.0
    # The method's own warning comes first.
    assert deprecations(caught) == [(DeprecationWarning, PARAMETER_METHOD),
                                    (DeprecationWarning, VOICE_GAIN)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert context.parameter(parameter=P.EnhancementLevel) == 1.0
        assert context.set_parameter(P.VoiceGain, 0.0) is None
    assert deprecations(caught) == [(DeprecationWarning, PARAMETER_METHOD),
                                    (DeprecationWarning, VOICE_GAIN)]


@pytest.mark.parametrize("call", [
    lambda c: c.set_parameter(P.VoiceGain, 2.0),
    lambda c: c.get_parameter(P.VoiceGain),
    lambda c: c.parameter(P.EnhancementLevel),
    lambda c: c.parameter(P.VoiceGain),
])
def test_warnings_as_errors_raise_and_change_nothing(processor, call):
    context = processor.get_context()
    context.set_parameter(P.EnhancementLevel, 0.75)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            call(context)
    assert context.get_parameter(P.EnhancementLevel) == 0.75
    assert context.get_parameter(P.Bypass) == 0.0


@pytest.mark.parametrize("args, note", [
    ((P.VoiceGain, "loud"), "value"),      # the value is extracted before the warning
    ((P.VoiceGain, None), "value"),
    ((1, 0.5), "parameter"),               # a plain integer is not a member
    ((V.Sensitivity, 0.5), "parameter"),   # nor is a member of the other enumeration
])
def test_argument_errors_come_before_any_warning(processor, args, note):
    context = processor.get_context()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError) as info:
            context.set_parameter(*args)
    assert info.value.__notes__ == [f"while processing '{note}'"]
    assert caught == []


@pytest.mark.parametrize("parameter, value, stored", [
    (P.EnhancementLevel, 1, 1.0),            # an int is accepted
    (P.EnhancementLevel, 0.0, 0.0),
    (P.EnhancementLevel, 0.3, np.float32(0.3)),
    (P.Bypass, 0.3, 1.0),                    # any value above 0 turns bypass on
    (P.Bypass, 1.0, 1.0),
    (P.Bypass, 0.0, 0.0),
    (P.EnhancementLevel, 1.5, None),
    (P.EnhancementLevel, 1.0000001, None),
    (P.EnhancementLevel, -0.1, None),
    (P.Bypass, float("nan"), None),
    (P.Bypass, -0.1, None),
])
def test_processor_parameter_ranges(processor, parameter, value, stored):
    context = processor.get_context()
    before = context.get_parameter(parameter)
    if stored is None:
        with pytest.raises(qor_sdk.ParameterOutOfRangeError) as info:
            context.set_parameter(parameter, value)
        assert info.value.message == OUT_OF_RANGE
        assert context.get_parameter(parameter) == before
    else:
        assert context.set_parameter(value=value, parameter=parameter) is None
        got = context.get_parameter(parameter)
        assert type(got) is float and got == float(stored)


def test_reset_returns_the_processor_to_its_initial_state(model):
    x1, x2 = noise(BLOCK, seed=1), noise(BLOCK, seed=2)
    fresh = qor_sdk.Processor(model, qor_sdk.ProcessorConfig(RATE, BLOCK)).process(x2)
    processor = qor_sdk.Processor(model, qor_sdk.ProcessorConfig(RATE, BLOCK))
    context = processor.get_context()
    processor.process(x1)
    carried = qor_sdk.Processor(model, qor_sdk.ProcessorConfig(RATE, BLOCK))
    carried.process(x1)
    assert not np.array_equal(carried.process(x2), fresh)  # the state carries over otherwise
    assert context.reset() is None
    np.testing.assert_array_equal(processor.process(x2), fresh)
    # The configuration and the parameters stay.
    assert context.get_parameter(P.EnhancementLevel) == 1.0


def test_audio_delay_before_and_after_initialisation(model):
    processor = qor_sdk.Processor(model)
    context, energy = processor.get_context(), processor.get_energy_vad_context()
    base = context.get_audio_delay()
    assert type(base) is int and base == energy.get_prediction_delay()
    processor.initialize(qor_sdk.ProcessorConfig(RATE, BLOCK))
    configured = context.get_audio_delay()
    assert configured == energy.get_prediction_delay() and configured != base
    # The delayed output is the input's impulse, this many samples later, in bypass.
    context.set_parameter(P.Bypass, 1.0)
    impulse = np.zeros(4 * BLOCK, dtype=np.float32)
    impulse[7] = 1.0
    out = np.concatenate([processor.process(impulse[i:i + BLOCK])
                          for i in range(0, len(impulse), BLOCK)])
    assert configured + 7 < len(out) and int(np.argmax(np.abs(out))) == configured + 7


# --- EnergyVadContext ----------------------------------------------------------------------


@pytest.mark.parametrize("parameter, value, accepted", [
    (V.Sensitivity, 0.5, False),
    (V.Sensitivity, 1.0, True),
    (V.Sensitivity, 15.0, True),
    (V.Sensitivity, 15.5, False),
    (V.Sensitivity, float("nan"), False),
    (V.MinimumSpeechDuration, 0.0, True),
    (V.MinimumSpeechDuration, 1, True),
    (V.MinimumSpeechDuration, 1.5, False),
    (V.SpeechHoldDuration, 0.0, True),
    (V.SpeechHoldDuration, 0.08, True),
    (V.SpeechHoldDuration, 1000.0, False),
    (V.SpeechHoldDuration, -0.01, False),
])
def test_energy_vad_parameter_ranges(processor, parameter, value, accepted):
    energy = processor.get_energy_vad_context()
    before = energy.get_parameter(parameter)
    if accepted:
        assert energy.set_parameter(parameter, value) is None
        assert energy.get_parameter(parameter=parameter) == float(np.float32(value))
    else:
        with pytest.raises(qor_sdk.ParameterOutOfRangeError) as info:
            energy.set_parameter(parameter, value)
        assert info.value.message == OUT_OF_RANGE
        got = energy.get_parameter(parameter)
        assert got == before or (math.isnan(got) and math.isnan(before))


def test_energy_vad_refuses_processor_parameters(processor):
    energy = processor.get_energy_vad_context()
    for call in (lambda: energy.get_parameter(P.Bypass), lambda: energy.set_parameter(0, 1.0)):
        with pytest.raises(TypeError) as info:
            call()
        assert info.value.__notes__ == ["while processing 'parameter'"]
    assert not hasattr(energy, "parameter")


def test_speech_flag_follows_processing_and_reset(processor):
    energy = processor.get_energy_vad_context()
    assert energy.is_speech_detected() is False
    energy.set_parameter(V.Sensitivity, 15.0)  # the lowest energy threshold
    loud = noise(BLOCK * 40, scale=0.5)
    for i in range(0, len(loud), BLOCK):
        processor.process(loud[i:i + BLOCK])
    assert energy.is_speech_detected() is True
    assert energy.reset() is None
    assert energy.is_speech_detected() is False
    # The detector's parameters stay.
    assert energy.get_parameter(V.Sensitivity) == 15.0


def test_context_classes_have_no_constructor_and_their_surface():
    for cls in (qor_sdk.ProcessorContext, qor_sdk.EnergyVadContext):
        with pytest.raises(TypeError):
            cls()
        assert cls.__module__ == "qor_sdk"
    signatures = {
        qor_sdk.ProcessorContext: [("reset", "($self)"), ("get_parameter", "($self, parameter)"),
                                   ("parameter", "($self, parameter)"),
                                   ("set_parameter", "($self, parameter, value)"),
                                   ("get_audio_delay", "($self)")],
        qor_sdk.EnergyVadContext: [("reset", "($self)"), ("get_parameter", "($self, parameter)"),
                                   ("set_parameter", "($self, parameter, value)"),
                                   ("is_speech_detected", "($self)"),
                                   ("get_prediction_delay", "($self)")],
    }
    for cls, methods in signatures.items():
        for name, signature in methods:
            assert getattr(cls, name).__text_signature__ == signature
    assert qor_sdk.ProcessorContext.parameter.__doc__.endswith(
        "Deprecated: Use get_parameter instead")
    assert qor_sdk.ProcessorContext.__doc__ == (
        "Context for managing processor state and parameters.\n\n"
        "Created via Processor.get_context().")
