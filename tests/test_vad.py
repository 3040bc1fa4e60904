"""Vad and VadContext: construction, initialisation, detection on the caller's untouched array,
contexts, borrows, and the probabilities and decisions read through a context."""

import warnings

import numpy as np
import pytest

import qor_sdk
from qor_sdk import ProcessorConfig, VadParameter
from support import qormodel_networks as n
from support.parking import parked
from support.presets import load_preset as preset
from support.reference import decision
from support.reference import dfn_vad_reference as dvr
from support.reference.model_pipeline_reference import window

hooks = qor_sdk._testing
RATE, HOP = 16000, 16  # the tiny voice-activity presets: 16 kHz, FFT and window 32, hop 16
PROBABILITY_TOL = 1e-5  # absolute, as the network's own reference suite


@pytest.fixture
def model(tmp_path):
    return preset(tmp_path, "dfn-vad-tiny")


def signal(count, seed=5, amplitude=0.5):
    return np.random.default_rng(seed).uniform(-amplitude, amplitude, count).astype(np.float32)


def initialized(model, block=HOP, variable=False):
    return qor_sdk.Vad(model, ProcessorConfig(RATE, block, variable_block_size=variable))


# --- the edge cases, one row each --------------------------------------------------------


def case_enhancement_model(model, tmp_path):
    with pytest.raises(qor_sdk.ModelTypeUnsupportedError) as info:
        qor_sdk.Vad(preset(tmp_path, "dfn-tiny"))
    assert info.value.message == "The model type is not supported by the requested API."


def case_unchanged_array_of_any_layout(model, tmp_path):
    vad = initialized(model, block=4 * HOP, variable=True)
    base = signal(8 * HOP)
    whole = base.tobytes()
    for audio in (base[:4 * HOP], base[::-1][:4 * HOP], base[::2], base[1::2][::-1][:3 * HOP]):
        before = audio.copy()
        assert vad.process(audio) is None
        assert audio.tobytes() == before.tobytes()
    assert base.tobytes() == whole  # nothing written between or beside the viewed samples
    # A block the core refuses (it zeroes its own copy) leaves the caller's samples alone too.
    fixed = initialized(model)
    audio = signal(HOP - 1)
    before = audio.copy()
    with pytest.raises(qor_sdk.AudioConfigMismatchError):
        fixed.process(audio)
    assert audio.tobytes() == before.tobytes()


def case_process_before_initialize(model, tmp_path):
    vad = qor_sdk.Vad(model)
    audio = signal(HOP)
    with pytest.raises(qor_sdk.NotInitializedError) as info:
        vad.process(audio)
    assert info.value.message == "Handle must be initialized before calling this operation."


def case_variable_blocks(model, tmp_path):
    vad = qor_sdk.Vad(model, ProcessorConfig(RATE, 480, variable_block_size=True))
    assert vad.process(signal(100)) is None
    assert vad.process(np.zeros(0, np.float32)) is None
    with pytest.raises(qor_sdk.AudioConfigMismatchError) as info:
        vad.process(signal(481))
    assert info.value.message == ("Audio block configuration differs from the one provided "
                                  "during initialization")
    fixed = initialized(model, block=480)
    with pytest.raises(qor_sdk.AudioConfigMismatchError):
        fixed.process(signal(100))


def case_reset_clears_published_values(model, tmp_path):
    vad = initialized(model)
    context = vad.get_context()
    context.set_parameter(VadParameter.Sensitivity, 0.0)  # every positive probability votes
    x = signal(20 * HOP)
    for k in range(20):
        vad.process(x[k * HOP:(k + 1) * HOP])
    assert context.is_speech_detected() is True
    assert context.raw_vad_probability() > 0.0
    assert context.reset() is None
    assert context.is_speech_detected() is False
    assert context.raw_vad_probability() == 0.0
    # Still initialised, parameters kept.
    assert context.get_parameter(VadParameter.Sensitivity) == 0.0
    vad.process(x[:HOP])
    assert context.raw_vad_probability() > 0.0


def case_sensitivity_range(model, tmp_path):
    context = qor_sdk.Vad(model).get_context()
    context.set_parameter(VadParameter.Sensitivity, 0.25)
    for bad in (1.5, -0.01, float("nan")):
        with pytest.raises(qor_sdk.ParameterOutOfRangeError) as info:
            context.set_parameter(VadParameter.Sensitivity, bad)
        assert str(info.value) == ("Parameter value is outside the acceptable range. Check "
                                   "documentation for valid values.")
    assert context.get_parameter(VadParameter.Sensitivity) == 0.25
    context.set_parameter(VadParameter.Sensitivity, 1)  # bounds included, ints converted
    assert context.get_parameter(VadParameter.Sensitivity) == 1.0
    for parameter in (VadParameter.MinimumSpeechDuration, VadParameter.SpeechHoldDuration):
        with pytest.raises(qor_sdk.ParameterOutOfRangeError):
            context.set_parameter(parameter, -0.5)


def case_deprecated_parameter(model, tmp_path):
    context = qor_sdk.Vad(model).get_context()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        value = context.parameter(VadParameter.Sensitivity)
    assert [(w.category, str(w.message)) for w in caught] == [
        (DeprecationWarning, "parameter() is deprecated, use get_parameter() instead")]
    assert value == context.get_parameter(VadParameter.Sensitivity) == np.float32(0.5)
    # A warning turned into an error propagates.
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning):
            context.parameter(VadParameter.Sensitivity)
    # The argument is checked before the warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(TypeError, match="'int' object is not an instance of 'VadParameter'"):
            context.parameter(1)


def case_context_outlives_its_vad(model, tmp_path):
    vad = initialized(model)
    context = vad.get_context()
    context.set_parameter(VadParameter.Sensitivity, 0.0)
    x = signal(10 * HOP)
    for k in range(10):
        vad.process(x[k * HOP:(k + 1) * HOP])
    published = (context.is_speech_detected(), context.raw_vad_probability(),
                 context.get_prediction_delay())
    del vad
    assert (context.is_speech_detected(), context.raw_vad_probability(),
            context.get_prediction_delay()) == published
    context.set_parameter(VadParameter.MinimumSpeechDuration, 0.5)
    assert context.get_parameter(VadParameter.MinimumSpeechDuration) == 0.5
    assert context.reset() is None and context.raw_vad_probability() == 0.0


EDGE_CASES = [case_enhancement_model, case_unchanged_array_of_any_layout,
              case_process_before_initialize, case_variable_blocks,
              case_reset_clears_published_values, case_sensitivity_range,
              case_deprecated_parameter, case_context_outlives_its_vad]


@pytest.mark.parametrize("case", EDGE_CASES, ids=lambda c: c.__name__[5:])
def test_edge_cases(case, model, tmp_path):
    case(model, tmp_path)


# --- construction and initialisation -----------------------------------------------------


def test_constructor_arguments_and_failures(model, tmp_path):
    assert type(qor_sdk.Vad(model)) is qor_sdk.Vad
    assert type(qor_sdk.Vad(model=model, config=None, otel_config=None)) is qor_sdk.Vad
    otel = qor_sdk.OtelConfig(False, session_id="vad-session", export_interval_ms=10)
    vad = qor_sdk.Vad(model, ProcessorConfig(RATE, HOP), otel)
    assert vad.process(signal(HOP)) is None
    with pytest.raises(qor_sdk.AudioConfigUnsupportedError):
        qor_sdk.Vad(model, ProcessorConfig(4000, HOP))
    with pytest.raises(qor_sdk.InternalError):
        qor_sdk.Vad(model, otel_config=qor_sdk.OtelConfig(False, session_id="a\0b"))
    with pytest.raises(TypeError, match="'ProcessorConfig' object is not an instance of 'Model'") as info:
        qor_sdk.Vad(ProcessorConfig(RATE, HOP))
    assert info.value.__notes__ == ["while processing 'model'"]
    with pytest.raises(TypeError) as info:
        qor_sdk.Vad(model, otel)
    assert info.value.__notes__ == ["while processing 'config'"]
    with pytest.raises(TypeError, match=r"Vad.__new__\(\) missing 1 required positional argument"):
        qor_sdk.Vad()
    with pytest.raises(TypeError):
        qor_sdk.VadContext()
    # The detector keeps the loaded model; the caller's object may go.
    vad = initialized(model)
    del model
    assert vad.process(signal(HOP)) is None


def test_initialize_failures_and_reinitialisation(model):
    frames = n.NETWORK_PRESETS["dfn-vad-tiny"]()[0].metadata.lookahead_frames
    vad = initialized(model)
    context = vad.get_context()
    # The frame N - H plus H for every frame the network's output lags; blocks of whole hops
    # add no buffering. At 48 kHz every size of the 16 kHz model's STFT is three times larger.
    assert context.get_prediction_delay() == 32 - 16 + 16 * frames
    vad.initialize(ProcessorConfig(48000, 480))
    assert context.get_prediction_delay() == 96 - 48 + 48 * frames
    assert vad.process(signal(480)) is None
    with pytest.raises(qor_sdk.AudioConfigUnsupportedError):
        vad.initialize(ProcessorConfig(4000, HOP))
    # The object's flag stays set, but the core is no longer initialised: its own code 3.
    with pytest.raises(qor_sdk.NotInitializedError):
        vad.process(signal(480))
    vad.initialize(config=ProcessorConfig(RATE, HOP))
    assert vad.process(audio=signal(HOP)) is None
    with pytest.raises(TypeError) as info:
        vad.initialize(None)
    assert info.value.__notes__ == ["while processing 'config'"]
    with pytest.raises(TypeError) as info:
        vad.process(np.zeros(HOP))  # float64
    assert "'ndarray'" in str(info.value) and info.value.__notes__ == ["while processing 'audio'"]
    with pytest.raises(TypeError, match=r"Vad.process\(\) takes 1 positional arguments but 2 were given"):
        vad.process(signal(HOP), signal(HOP))
    assert vad.terminate_session() is None
    assert vad.terminate_session() is None
    assert vad.process(signal(HOP)) is None  # detection goes on without telemetry


def test_docstrings_carry_the_text_signatures():
    assert qor_sdk.Vad.__text_signature__ == "(model, config=None, otel_config=None)"
    assert qor_sdk.Vad.process.__text_signature__ == "($self, audio)"
    assert qor_sdk.VadContext.set_parameter.__text_signature__ == "($self, parameter, value)"
    assert qor_sdk.Vad.__doc__.startswith("Voice activity detector backed by a dedicated VAD model.")
    assert qor_sdk.VadContext.parameter.__doc__ == "Deprecated: Use get_parameter instead."


# --- borrows, the interpreter lock and the caller's memory -------------------------------


def park_in_thread(call):
    """Runs `call` on a thread that parks inside the call, without the interpreter lock, just
    before the core call; returns once it is parked."""
    return parked(call, hooks.park_next_process)


def test_a_second_call_during_process_fails_at_once(model):
    vad = initialized(model)
    other = initialized(model)
    audio = signal(HOP)
    thread, errors = park_in_thread(lambda: vad.process(audio))
    try:
        # This thread runs Python while the other is inside process: the lock is released.
        for call, text in ((lambda: vad.process(audio), "Already borrowed"),
                           (lambda: vad.initialize(ProcessorConfig(RATE, HOP)), "Already borrowed"),
                           (vad.terminate_session, "Already borrowed"),
                           (vad.get_context, "Already mutably borrowed")):
            with pytest.raises(RuntimeError) as info:
                call()
            assert str(info.value) == text
        assert other.process(audio) is None  # other objects are unaffected
    finally:
        hooks.open_gate()
        thread.join(10)
    assert not errors
    assert vad.process(audio) is None


def test_contexts_answer_while_process_runs(model):
    vad = initialized(model)
    context = vad.get_context()
    thread, errors = park_in_thread(lambda: vad.process(signal(HOP)))
    try:
        assert context.is_speech_detected() is False
        context.set_parameter(VadParameter.Sensitivity, 0.75)
        assert context.get_parameter(VadParameter.Sensitivity) == 0.75
    finally:
        hooks.open_gate()
        thread.join(10)
    assert not errors


def probability_of(model, blocks):
    vad = initialized(model)
    context = vad.get_context()
    for block in blocks:
        vad.process(block)
    return context.raw_vad_probability()


def test_contiguous_audio_is_read_in_place_and_strided_audio_copied_first(model):
    x = signal(8 * HOP, seed=8)
    y = signal(HOP, seed=9, amplitude=0.05)
    head = [x[k * HOP:(k + 1) * HOP] for k in range(3)]
    # The network looks a few hops back, so the changed hop shows in later probabilities.
    tail = [x[k * HOP:(k + 1) * HOP] for k in range(4, 8)]
    with_x = probability_of(model, head + [x[3 * HOP:4 * HOP]] + tail)
    with_y = probability_of(model, head + [y] + tail)
    assert with_x != with_y

    for strided in (False, True):
        vad = initialized(model)
        context = vad.get_context()
        for block in head:
            vad.process(block)
        storage = np.zeros(2 * HOP, np.float32)
        block = storage[::2] if strided else storage[:HOP]
        block[:] = x[3 * HOP:4 * HOP]
        thread, errors = park_in_thread(lambda: vad.process(block))
        # Changed while the call is parked before the core reads the samples.
        block[:] = y
        hooks.open_gate()
        thread.join(10)
        assert not errors
        for b in tail:
            vad.process(b)
        assert context.raw_vad_probability() == (with_x if strided else with_y)


# --- what the contexts read: the network's probabilities and the decision rules ----------


def reference_probabilities(name, audio):
    """The NumPy reference of the detector's hop at the model's own rate: the frame of the
    newest N samples, the analysis window, the real transform, then the network."""
    written, _ = n.NETWORK_PRESETS[name]()
    stft = written.metadata.stft
    assert (stft.sample_rate, stft.hop_size) == (RATE, HOP)
    fft = stft.fft_size
    reference = dvr.Reference(written.network.params, fft // 2 + 1)
    w = window(fft, stft.window_length, stft.window_symmetry == 1)
    frame = np.zeros(fft)
    out = []
    for k in range(len(audio) // HOP):
        frame = np.concatenate([frame[HOP:], audio[k * HOP:(k + 1) * HOP].astype(np.float64)])
        erb, bins = reference.features(np.fft.rfft(frame * w))
        out.append(reference.vad(reference.encoder(erb, bins)["emb"])[0])
    return np.array(out)


def speech_like(hops, seed):
    x = signal(hops * HOP, seed=seed)
    x[(hops // 3) * HOP:(hops // 3 + 4) * HOP] *= np.float32(1e-3)  # a quiet stretch
    x[(2 * hops // 3) * HOP:(2 * hops // 3 + 5) * HOP] = 0.0        # and a silent one
    return x


@pytest.mark.parametrize("name,block", [("dfn-vad-tiny", HOP), ("dfn-vad-tiny", 3 * HOP),
                                        ("dfn-vad-tiny-deep", HOP)])
def test_probabilities_follow_the_network_reference_hop_by_hop(name, block, tmp_path):
    x = speech_like(60, seed=21)
    expected = reference_probabilities(name, x)
    vad = qor_sdk.Vad(preset(tmp_path, name), ProcessorConfig(RATE, block))
    context = vad.get_context()
    hops_per_block = block // HOP
    for k in range(len(x) // block):
        vad.process(x[k * block:(k + 1) * block])
        # The context holds the probability of the block's last hop.
        last = (k + 1) * hops_per_block - 1
        assert context.raw_vad_probability() == pytest.approx(expected[last], abs=PROBABILITY_TOL), k
    assert np.ptp(expected) > 20 * PROBABILITY_TOL  # the probabilities move with the input


def scripted_probabilities(seed):
    """Runs above the threshold of many lengths between gaps of many lengths, with values on
    the threshold itself and just above it."""
    rng = np.random.default_rng(seed)
    above = [1, 2, 3, 4, 5, 6, 9, 14, 2, 30, 5]
    below = [1, 2, 4, 3, 7, 12, 1, 5, 40, 2, 9]
    out = []
    for up, down in zip(above, below):
        out += list(rng.uniform(0.5005, 1.0, up)) + list(rng.uniform(0.0, 0.4995, down))
    out[3] = 0.5                       # on the threshold: votes no and ends the run
    out[20] = float(np.nextafter(np.float32(0.5), np.float32(1)))  # the least value above it
    return [float(np.float32(p)) for p in out]


# (speech hold, minimum speech) in seconds; at 16 kHz with hop 16 one hop is 1 ms.
DECISION_SETTINGS = [
    pytest.param(None, None, id="model-settings"),  # hold 30 ms, no minimum
    pytest.param(0.004, 0.005, id="hold-4-minimum-5"),
    pytest.param(0.0, 0.003, id="no-hold"),
    pytest.param(0.02, 0.002, id="hold-20-minimum-2"),
    pytest.param(0.3, 0.0, id="longest-hold"),  # 600 votes, 300 of them needed
    pytest.param(0.0075, 0.0025, id="half-hops"),  # rounding half away from zero
]


@pytest.mark.parametrize("hold,minimum", DECISION_SETTINGS)
def test_decisions_follow_minimum_speech_and_hold(hold, minimum, model):
    scores = scripted_probabilities(seed=31)
    vad = hooks.scripted_vad(model, scores)
    vad.initialize(ProcessorConfig(RATE, HOP))
    context = vad.get_context()
    if hold is not None:
        context.set_parameter(VadParameter.SpeechHoldDuration, hold)
        context.set_parameter(VadParameter.MinimumSpeechDuration, minimum)
    rules = decision.Decision(
        context.get_parameter(VadParameter.Sensitivity),
        context.get_parameter(VadParameter.SpeechHoldDuration),
        context.get_parameter(VadParameter.MinimumSpeechDuration), RATE, HOP)
    got, expected, votes = [], [], []
    for k, p in enumerate(scores):
        if k == 70:
            # A threshold that moves by less than 2^-18 of itself keeps the history...
            context.set_parameter(VadParameter.Sensitivity, 0.5000001)
            rules.set_threshold(np.float32(0.5000001))
        if k == 110:
            # ...a larger move starts the decision afresh.
            context.set_parameter(VadParameter.Sensitivity, 0.45)
            rules.set_threshold(np.float32(0.45))
        vad.process(np.zeros(HOP, np.float32))
        assert context.raw_vad_probability() == p
        got.append(context.is_speech_detected())
        votes.append(bool(np.float32(p) > rules.threshold))
        expected.append(rules.decide(p))
    assert got == expected
    # The rules had something to do: speech held below the threshold by short windows (never
    # with no window; the longest needs more votes than the script has), and hops above it
    # that were not yet speech under a minimum of two hops or more.
    held = any(e for e, v in zip(expected, votes) if not v)
    waited = not all(e for e, v in zip(expected, votes) if v)
    assert held == (0 < rules.window <= 60)
    assert waited == (rules.min_run > 1)
