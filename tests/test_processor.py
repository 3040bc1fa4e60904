"""Processor: construction, initialisation, processing, contexts and the object borrow."""

import gc
import threading

import numpy as np
import pytest

import qor_sdk
from support.presets import load_preset as preset

hooks = qor_sdk._testing
RATE, BLOCK = 48000, 480  # dfn-tiny runs at 16 kHz natively: 48 kHz takes the virtual rate


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return preset(tmp_path_factory.mktemp("processor"), "dfn-tiny")


def config(block=BLOCK, variable=False, rate=RATE):
    return qor_sdk.ProcessorConfig(rate, block, variable)


def signal(count, seed=5):
    return np.random.default_rng(seed).uniform(-0.3, 0.3, count).astype(np.float32)


def enhance_blocks(processor, x, block=BLOCK):
    return np.concatenate([processor.process(x[i:i + block]) for i in range(0, len(x), block)])


# --- construction --------------------------------------------------------------------------


def test_constructor_by_position_or_name_with_optional_settings(model):
    for p in (qor_sdk.Processor(model),
              qor_sdk.Processor(model, None, None),
              qor_sdk.Processor(model=model, config=config(), otel_config=qor_sdk.OtelConfig(False)),
              qor_sdk.Processor(model, otel_config=qor_sdk.OtelConfig(False, "s", 250))):
        assert type(p) is qor_sdk.Processor
    with pytest.raises(qor_sdk.NotInitializedError):
        qor_sdk.Processor(model).process(signal(BLOCK))
    # A config given to the constructor initialises at once.
    assert len(qor_sdk.Processor(model, config()).process(signal(BLOCK))) == BLOCK


@pytest.mark.parametrize("args, kwargs, error, text, note", [
    ((None,), {}, TypeError, "'None' is not an instance of 'Model'", "model"),
    (("m.qormodel",), {}, TypeError, "'str' object is not an instance of 'Model'", "model"),
    (("MODEL", "x"), {}, TypeError, "'str' object is not an instance of 'ProcessorConfig'",
     "config"),
    (("MODEL",), {"otel_config": 1}, TypeError,
     "'int' object is not an instance of 'OtelConfig'", "otel_config"),
    (("MODEL", "CONFIG", None, 4), {}, TypeError,
     "Processor.__new__() takes from 1 to 3 positional arguments but 4 were given", None),
    ((), {}, TypeError,
     "Processor.__new__() missing 1 required positional argument: 'model'", None),
])
def test_constructor_argument_errors(model, args, kwargs, error, text, note):
    args = tuple(model if a == "MODEL" else config() if a == "CONFIG" else a for a in args)
    with pytest.raises(error) as info:
        qor_sdk.Processor(*args, **kwargs)
    assert str(info.value) == text
    assert getattr(info.value, "__notes__", None) == ([f"while processing '{note}'"] if note else None)


@pytest.mark.parametrize("make, error, message", [
    # A dedicated voice-activity model is not an enhancement model.
    (lambda m, vad: qor_sdk.Processor(vad), qor_sdk.ModelTypeUnsupportedError,
     "The model type is not supported by the requested API."),
    # The initialisation the constructor makes refuses 4000 Hz; no processor is left behind.
    (lambda m, vad: qor_sdk.Processor(m, config(rate=4000)), qor_sdk.AudioConfigUnsupportedError,
     "Audio configuration (sample_rate, block_size) is not supported by the model"),
    (lambda m, vad: qor_sdk.Processor(m, config(block=0)), qor_sdk.AudioConfigUnsupportedError,
     "Audio configuration (sample_rate, block_size) is not supported by the model"),
    # A session id with a NUL character cannot reach the core.
    (lambda m, vad: qor_sdk.Processor(m, None, qor_sdk.OtelConfig(False, "a\0b")),
     qor_sdk.InternalError, "Internal error occurred. Contact support."),
])
def test_constructor_failures_raise_the_mapped_exception(model, tmp_path, make, error, message):
    vad = preset(tmp_path, "dfn-vad-tiny")
    with pytest.raises(error) as info:
        make(model, vad)
    assert type(info.value) is error and info.value.message == message


def test_model_may_go_first(tmp_path):
    model = preset(tmp_path, "dfn-tiny")
    processor = qor_sdk.Processor(model, config())
    del model
    gc.collect()
    assert processor.process(signal(BLOCK)).shape == (BLOCK,)


# --- process -------------------------------------------------------------------------------


@pytest.mark.parametrize("variable, count, error", [
    (False, BLOCK, None),
    (False, BLOCK - 1, qor_sdk.AudioConfigMismatchError),
    (False, BLOCK + 1, qor_sdk.AudioConfigMismatchError),
    (False, 0, qor_sdk.AudioConfigMismatchError),
    (True, BLOCK, None),
    (True, BLOCK - 1, None),
    (True, 1, None),
    (True, 0, None),
    (True, BLOCK + 1, qor_sdk.AudioConfigMismatchError),
])
def test_block_lengths(model, variable, count, error):
    processor = qor_sdk.Processor(model, config(variable=variable))
    x = signal(count)
    before = x.copy()
    if error is None:
        out = processor.process(x)
        assert type(out) is np.ndarray and out.dtype == np.float32 and out.shape == (count,)
        assert out.flags.c_contiguous and out.flags.owndata and out.flags.writeable
    else:
        with pytest.raises(error) as info:
            processor.process(x)
        assert info.value.message == ("Audio block configuration differs from the one provided "
                                      "during initialization")
    np.testing.assert_array_equal(x, before)  # the caller's array is only read


def test_process_before_initialize_leaves_the_input_alone(model):
    processor = qor_sdk.Processor(model)
    x = signal(BLOCK)
    before = x.copy()
    with pytest.raises(qor_sdk.NotInitializedError) as info:
        processor.process(x)
    assert info.value.message == "Handle must be initialized before calling this operation."
    np.testing.assert_array_equal(x, before)


@pytest.mark.parametrize("view", [
    lambda a: a[:BLOCK],                                   # contiguous
    lambda a: a[BLOCK - 1::-1],                            # reversed
    lambda a: a[::2],                                      # every other sample
    lambda a: a[::-2],                                     # reversed and strided
    lambda a: np.lib.stride_tricks.as_strided(a, (BLOCK,), (0,)),  # one sample repeated
    lambda a: np.frombuffer(a.tobytes()[1:BLOCK * 4 + 1], dtype=np.float32),  # misaligned
    lambda a: a[:BLOCK].view(np.recarray),                 # a subclass
])
def test_views_are_processed_in_logical_order(model, view):
    base = signal(2 * BLOCK, seed=9)
    x = view(base)
    assert x.shape == (BLOCK,)
    got = qor_sdk.Processor(model, config()).process(x)
    expected = qor_sdk.Processor(model, config()).process(np.ascontiguousarray(x))
    assert got.flags.c_contiguous and got.flags.owndata
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("value", [
    np.zeros(BLOCK),                                  # float64
    np.zeros((1, BLOCK), dtype=np.float32),           # two dimensions
    np.zeros(BLOCK, dtype=np.float16),
    [0.0] * BLOCK,
    None,
])
def test_audio_that_is_not_a_float32_vector_is_refused(model, value):
    processor = qor_sdk.Processor(model, config())
    with pytest.raises(TypeError, match="object is not an instance of 'ndarray'") as info:
        processor.process(value)
    assert info.value.__notes__ == ["while processing 'audio'"]


def test_process_arguments_by_position_or_name(model):
    x = signal(BLOCK)
    a = qor_sdk.Processor(model, config()).process(x)
    b = qor_sdk.Processor(model, config()).process(audio=x)
    np.testing.assert_array_equal(a, b)
    with pytest.raises(TypeError) as info:
        qor_sdk.Processor(model, config()).process(x, x)
    assert str(info.value) == "Processor.process() takes 1 positional arguments but 2 were given"


# --- initialise ----------------------------------------------------------------------------


def test_failed_reinitialisation_leaves_the_core_uninitialised(model):
    processor = qor_sdk.Processor(model, config())
    processor.process(signal(BLOCK))
    with pytest.raises(qor_sdk.AudioConfigUnsupportedError):
        processor.initialize(config(rate=4000))
    # The binding's own flag stays set, but the core dropped its configuration: code 3.
    with pytest.raises(qor_sdk.NotInitializedError) as info:
        processor.process(signal(BLOCK))
    assert info.value.message == "Handle must be initialized before calling this operation."
    assert processor.initialize(config=config(160, rate=16000)) is None
    assert processor.process(signal(160)).shape == (160,)


def test_initialize_reconfigures_and_refreshes_the_delay(model):
    processor = qor_sdk.Processor(model)
    context = processor.get_context()
    before = context.get_audio_delay()
    processor.initialize(config())
    at_48k = context.get_audio_delay()
    processor.initialize(config(block=500))  # not a multiple of the hop: extra buffering
    assert at_48k != before and context.get_audio_delay() > at_48k
    assert processor.process(signal(500)).shape == (500,)
    with pytest.raises(TypeError) as info:
        processor.initialize(48000)
    assert info.value.__notes__ == ["while processing 'config'"]


# --- contexts and the session --------------------------------------------------------------


def test_every_get_context_is_a_new_object_on_the_same_state(model):
    processor = qor_sdk.Processor(model, config())
    a, b = processor.get_context(), processor.get_context()
    assert type(a) is qor_sdk.ProcessorContext and a is not b
    a.set_parameter(qor_sdk.ProcessorParameter.EnhancementLevel, 0.25)
    assert b.get_parameter(qor_sdk.ProcessorParameter.EnhancementLevel) == 0.25
    e = processor.get_energy_vad_context()
    assert type(e) is qor_sdk.EnergyVadContext
    e.set_parameter(qor_sdk.VadParameter.Sensitivity, 9.0)
    assert processor.get_energy_vad_context().get_parameter(qor_sdk.VadParameter.Sensitivity) == 9.0


def test_terminate_session_twice_and_processing_goes_on(model):
    processor = qor_sdk.Processor(model, config())
    assert processor.terminate_session() is None
    assert processor.terminate_session() is None
    assert processor.process(signal(BLOCK)).shape == (BLOCK,)


def test_contexts_outlive_the_processor(model):
    processor = qor_sdk.Processor(model, config(block=500))
    context, energy = processor.get_context(), processor.get_energy_vad_context()
    context.set_parameter(qor_sdk.ProcessorParameter.EnhancementLevel, 0.5)
    delay = context.get_audio_delay()
    processor.process(signal(500))
    del processor
    gc.collect()
    assert context.get_parameter(qor_sdk.ProcessorParameter.EnhancementLevel) == 0.5
    assert context.get_audio_delay() == delay == energy.get_prediction_delay()
    context.set_parameter(qor_sdk.ProcessorParameter.Bypass, 1.0)  # accepted, without effect
    assert energy.is_speech_detected() in (True, False)
    context.reset()
    energy.reset()


# --- the object borrow while process runs without the interpreter lock ---------------------


@pytest.mark.parametrize("call, text", [
    (lambda p: p.process(signal(BLOCK)), "Already borrowed"),
    (lambda p: p.initialize(config()), "Already borrowed"),
    (lambda p: p.terminate_session(), "Already borrowed"),
    (lambda p: p.get_energy_vad_context(), "Already borrowed"),
    (lambda p: p.get_context(), "Already mutably borrowed"),
])
def test_calls_from_another_thread_during_process_are_refused_at_once(model, call, text):
    processor = qor_sdk.Processor(model, config())
    other = qor_sdk.Processor(model, config())
    context = processor.get_context()
    results, errors = [], []

    def run():
        try:
            results.append(processor.process(signal(BLOCK)))
        except BaseException as error:  # reported to the test thread
            errors.append(error)

    hooks.park_next_process()
    thread = threading.Thread(target=run)
    thread.start()
    try:
        # The parked call holds the object but not the interpreter lock, so this thread runs.
        assert hooks.wait_held(10.0), "the process call did not reach the core"
        with pytest.raises(RuntimeError) as info:
            call(processor)
        assert str(info.value) == text
        # Contexts and other processors are unaffected.
        context.set_parameter(qor_sdk.ProcessorParameter.EnhancementLevel, 0.5)
        assert other.process(signal(BLOCK)).shape == (BLOCK,)
    finally:
        hooks.open_gate()
        thread.join(10)
    assert not errors and results[0].shape == (BLOCK,)
    # The borrow is returned when the call ends.
    assert processor.process(signal(BLOCK)).shape == (BLOCK,)


def test_surface():
    assert qor_sdk.Processor.__text_signature__ == "(model, config=None, otel_config=None)"
    for name, signature in [("initialize", "($self, config)"), ("process", "($self, audio)"),
                            ("get_context", "($self)"), ("get_energy_vad_context", "($self)"),
                            ("terminate_session", "($self)")]:
        assert getattr(qor_sdk.Processor, name).__text_signature__ == signature
    assert qor_sdk.Processor.__doc__.startswith(
        "High-level wrapper for the Kestrova audio enhancement processor.")
    assert qor_sdk.Processor.__module__ == "qor_sdk"
    with pytest.raises(TypeError):
        type("Sub", (qor_sdk.Processor,), {})
