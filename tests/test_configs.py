"""ProcessorConfig and OtelConfig: construction, properties, ProcessorConfig.optimal, reprs."""

import numpy as np
import pytest

import qor_sdk
from qor_sdk import OtelConfig, ProcessorConfig
from support import qormodel as q

hooks = qor_sdk._testing


@pytest.fixture
def model(tmp_path):
    path = tmp_path / "m.qormodel"
    path.write_bytes(q.build(q.Model(metadata=q.Enhancement(q.StftConfig(48000, 960, 960, 0, 0, 480), 2))))
    return qor_sdk.Model.from_file(path)


def fields(config):
    return (config.sample_rate, config.block_size, config.variable_block_size)


# --- ProcessorConfig -------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, expected, text", [
    ((48000, 480), {}, (48000, 480, False),
     "ProcessorConfig(sample_rate=48000, block_size=480, variable_block_size=false)"),
    ((44100, 441, True), {}, (44100, 441, True),
     "ProcessorConfig(sample_rate=44100, block_size=441, variable_block_size=true)"),
    ((), {"block_size": 2**64 - 1, "sample_rate": 2**32 - 1, "variable_block_size": np.bool_(1)},
     (2**32 - 1, 2**64 - 1, True),
     "ProcessorConfig(sample_rate=4294967295, block_size=18446744073709551615, "
     "variable_block_size=true)"),
    ((0, 0), {}, (0, 0, False), "ProcessorConfig(sample_rate=0, block_size=0, variable_block_size=false)"),
])
def test_processor_config_values_and_repr(args, kwargs, expected, text):
    config = ProcessorConfig(*args, **kwargs)
    assert fields(config) == expected
    assert repr(config) == text
    assert [type(v) for v in fields(config)] == [int, int, bool]


@pytest.mark.parametrize("args, kwargs, error, text, note", [
    ((-1, 480), {}, OverflowError, "number too small to fit in target type", "sample_rate"),
    ((2**32, 480), {}, OverflowError, "number too large to fit in target type", "sample_rate"),
    ((48000, -1), {}, OverflowError, None, "block_size"),
    ((48000, 2**64), {}, OverflowError, None, "block_size"),
    ((48000, 480.0), {}, TypeError, "'float' object cannot be interpreted as an integer",
     "block_size"),
    ((48000, 480, None), {}, TypeError, "'NoneType' object is not an instance of 'bool'",
     "variable_block_size"),
    ((48000, 480), {"variable_block_size": 1}, TypeError,
     "'int' object is not an instance of 'bool'", "variable_block_size"),
    ((None, 480), {}, TypeError, None, "sample_rate"),
    ((48000,), {}, TypeError,
     "ProcessorConfig.__new__() missing 1 required positional argument: 'block_size'", None),
    ((1, 2, True, 4), {}, TypeError,
     "ProcessorConfig.__new__() takes from 2 to 3 positional arguments but 4 were given", None),
])
def test_processor_config_argument_errors(args, kwargs, error, text, note):
    with pytest.raises(error) as info:
        ProcessorConfig(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text
    assert getattr(info.value, "__notes__", None) == (None if note is None else
                                                      [f"while processing '{note}'"])


@pytest.mark.parametrize("name, value, error, text", [
    ("sample_rate", -5, OverflowError, "number too small to fit in target type"),
    ("sample_rate", None, TypeError, None),
    ("block_size", "480", TypeError, None),
    ("block_size", None, TypeError, None),
    ("variable_block_size", 0, TypeError, "'int' object is not an instance of 'bool'"),
    ("variable_block_size", None, TypeError, "'NoneType' object is not an instance of 'bool'"),
])
def test_processor_config_setters_convert_first_and_leave_the_object(name, value, error, text):
    config = ProcessorConfig(48000, 480, True)
    with pytest.raises(error) as info:
        setattr(config, name, value)
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{name}'"]
    assert fields(config) == (48000, 480, True)


def test_processor_config_setters_and_deleters():
    config = ProcessorConfig(48000, 480)
    config.sample_rate = 16000
    config.block_size = 2**64 - 1
    config.variable_block_size = True
    assert fields(config) == (16000, 2**64 - 1, True)
    for name in ("sample_rate", "block_size", "variable_block_size"):
        with pytest.raises(AttributeError) as info:
            delattr(config, name)
        assert str(info.value) == "property has no deleter"
    # Plain mutable objects: identity equality and hashing.
    assert ProcessorConfig(1, 2) != ProcessorConfig(1, 2)
    assert hash(config) == hash(config)


@pytest.mark.parametrize("kwargs, expected", [
    ({}, (48000, 480, False)),
    ({"sample_rate": None, "block_size": None}, (48000, 480, False)),
    # The block size follows the caller's rate, not the native one.
    ({"sample_rate": 16000}, (16000, 160, False)),
    ({"sample_rate": 44100}, (44100, 441, False)),
    ({"sample_rate": 5}, (5, 0, False)),
    ({"sample_rate": 48000, "block_size": 512}, (48000, 512, False)),
    ({"block_size": 0, "variable_block_size": True}, (48000, 0, True)),
])
def test_optimal(model, kwargs, expected):
    config = ProcessorConfig.optimal(model, **kwargs)
    assert type(config) is ProcessorConfig
    assert fields(config) == expected
    native = model.get_optimal_sample_rate()
    if not kwargs:
        assert fields(config) == (native, model.get_optimal_block_size(native), False)


def test_optimal_by_position(model):
    assert fields(ProcessorConfig.optimal(model, 16000, 100, True)) == (16000, 100, True)


@pytest.mark.parametrize("args, kwargs, error, text, note", [
    (("model",), {}, TypeError, "'str' object is not an instance of 'Model'", "model"),
    ((None,), {}, TypeError, "'None' is not an instance of 'Model'", "model"),
    (("m", -1), {}, TypeError, "'str' object is not an instance of 'Model'", "model"),
    (("M", -1), {}, OverflowError, "number too small to fit in target type", "sample_rate"),
    (("M", None, -1), {}, OverflowError, None, "block_size"),
    (("M",), {"variable_block_size": None}, TypeError,
     "'NoneType' object is not an instance of 'bool'", "variable_block_size"),
    ((), {}, TypeError, "ProcessorConfig.optimal() missing 1 required positional argument: 'model'",
     None),
])
def test_optimal_argument_errors(model, args, kwargs, error, text, note):
    args = tuple(model if a == "M" else a for a in args)
    with pytest.raises(error) as info:
        ProcessorConfig.optimal(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text
    assert getattr(info.value, "__notes__", None) == (None if note is None else
                                                      [f"while processing '{note}'"])


def test_processor_config_docs():
    assert ProcessorConfig.__text_signature__ == "(sample_rate, block_size, variable_block_size=False)"
    assert ProcessorConfig.__doc__ == (
        "Audio configuration passed to Processor.initialize(), Vad.initialize(),\n"
        "and Collector.initialize().\n\n"
        "Use ProcessorConfig.optimal() as a starting point, then adjust fields\n"
        "to match your audio stream.")
    assert ProcessorConfig.optimal.__text_signature__ == (
        "(model, sample_rate=None, block_size=None, variable_block_size=False)")
    assert ProcessorConfig.optimal.__doc__.split("\n")[0] == (
        "Returns a ProcessorConfig pre-filled with the model's optimal settings.")
    assert ProcessorConfig.sample_rate.__doc__ == "Sample rate in Hz (8000 - 192000)"
    assert ProcessorConfig.block_size.__doc__ == (
        "Number of samples provided to each processing call.\n"
        "Note that using a non-optimal block size increases latency.")
    assert ProcessorConfig.variable_block_size.__doc__ == (
        "Allows calls shorter than block_size at the cost of added latency.")


# --- OtelConfig --------------------------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, text", [
    ((False,), {}, "OtelConfig(enable=false, session_id=None, export_interval_ms=0)"),
    ((True, "my-session"), {},
     'OtelConfig(enable=true, session_id=Some("my-session"), export_interval_ms=0)'),
    ((True,), {"session_id": None, "export_interval_ms": 2**32 - 1},
     "OtelConfig(enable=true, session_id=None, export_interval_ms=4294967295)"),
    ((np.bool_(0), ""), {}, 'OtelConfig(enable=false, session_id=Some(""), export_interval_ms=0)'),
])
def test_otel_config_repr(args, kwargs, text):
    assert repr(OtelConfig(*args, **kwargs)) == text


@pytest.mark.parametrize("session_id, shown", [
    ('say "hi"', r'"say \"hi\""'),
    ("a\\b", r'"a\\b"'),
    ("t\tr\rn\n", r'"t\tr\rn\n"'),
    ("nul\x00", r'"nul\0"'),
    ("\x01\x1b\x7f", r'"\u{1}\u{1b}\u{7f}"'),
    ("\u2028\u200b", r'"\u{2028}\u{200b}"'),
    ("'é ✓ \U0001f600'", "\"'é ✓ \U0001f600'\""),
])
def test_otel_config_repr_escapes_the_session_id(session_id, shown):
    assert repr(OtelConfig(True, session_id)) == (
        f"OtelConfig(enable=true, session_id=Some({shown}), export_interval_ms=0)")


@pytest.mark.parametrize("args, kwargs, error, text, note", [
    ((), {}, TypeError, "OtelConfig.__new__() missing 1 required positional argument: 'enable'",
     None),
    ((1,), {}, TypeError, "'int' object is not an instance of 'bool'", "enable"),
    ((None,), {}, TypeError, "'NoneType' object is not an instance of 'bool'", "enable"),
    ((True, 5), {}, TypeError, "'int' object is not an instance of 'str'", "session_id"),
    ((True, b"id"), {}, TypeError, "'bytes' object is not an instance of 'str'", "session_id"),
    ((True, "\ud800"), {}, UnicodeEncodeError, None, "session_id"),
    ((True,), {"export_interval_ms": None}, TypeError, None, "export_interval_ms"),
    ((True, None, -1), {}, OverflowError, "number too small to fit in target type",
     "export_interval_ms"),
    ((True, None, 2**32), {}, OverflowError, "number too large to fit in target type",
     "export_interval_ms"),
])
def test_otel_config_argument_errors(args, kwargs, error, text, note):
    with pytest.raises(error) as info:
        OtelConfig(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text
    assert getattr(info.value, "__notes__", None) == (None if note is None else
                                                      [f"while processing '{note}'"])


def test_otel_config_properties():
    config = OtelConfig(True, "s", 10)
    assert (config.enable, config.session_id, config.export_interval_ms) == (True, "s", 10)
    config.enable = False
    config.export_interval_ms = 250
    config.session_id = "x\x00y"
    assert (config.enable, config.session_id, config.export_interval_ms) == (False, "x\x00y", 250)
    config.session_id = None
    assert config.session_id is None
    assert repr(config) == "OtelConfig(enable=false, session_id=None, export_interval_ms=250)"
    for name, value in (("enable", None), ("export_interval_ms", None), ("session_id", 3)):
        with pytest.raises(TypeError) as info:
            setattr(config, name, value)
        assert info.value.__notes__ == [f"while processing '{name}'"]
        with pytest.raises(AttributeError, match="^property has no deleter$"):
            delattr(config, name)
    assert repr(config) == "OtelConfig(enable=false, session_id=None, export_interval_ms=250)"


@pytest.mark.parametrize("config, record", [
    (OtelConfig(True, "my-session", 250), (1, b"my-session", 250)),
    (OtelConfig(False), (0, None, 0)),
    (OtelConfig(True, "é"), (1, "é".encode(), 0)),
])
def test_core_record_of_an_otel_config(config, record):
    assert hooks.otel_record(config) == record


def test_session_id_with_nul_cannot_reach_the_core():
    config = OtelConfig(True, "a\x00b")  # accepted by the class itself
    with pytest.raises(qor_sdk.InternalError) as info:
        hooks.otel_record(config)
    assert info.value.message == "Internal error occurred. Contact support."


def test_otel_config_docs():
    assert OtelConfig.__text_signature__ == "(enable, session_id=None, export_interval_ms=0)"
    assert OtelConfig.__doc__.startswith(
        "OpenTelemetry configuration for a Processor or Vad.")
    assert 'OtelConfig(enable=True, session_id="my-session")' in OtelConfig.__doc__
    assert OtelConfig.enable.__doc__ == (
        "Whether to enable OpenTelemetry telemetry.\n"
        "Overrides the QOR_SDK_OTEL_ENABLE environment variable.")
    assert OtelConfig.session_id.__doc__ == (
        "Optional session ID for telemetry. If None, a random session ID is generated.")
    assert OtelConfig.export_interval_ms.__doc__ == (
        "OpenTelemetry metric export interval in milliseconds.\n"
        "Set to 0 to use the SDK default of 60,000 ms.")
