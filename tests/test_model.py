"""Model: loading from str, bytes and Path, the optimal values, and what keeps a file mapped."""

import os
import pathlib

import pytest

import qor_sdk
from support import qormodel as q

hooks = qor_sdk._testing

FILE_SYSTEM_MESSAGE = (
    "The model file cannot be opened due to a filesystem error. Verify that the file exists."
)
INVALID_MESSAGE = "The model file is invalid or corrupted. Verify the file is correct."


def enhancer(identifier="m48", rate=48000, hop=480):
    return q.build(q.Model(identifier=identifier,
                           metadata=q.Enhancement(q.StftConfig(rate, 2 * hop, 2 * hop, 0, 0, hop), 2)))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


@pytest.fixture
def model_path(tmp_path):
    return write(tmp_path / "m48.qormodel", enhancer())


def is_mapped(path):
    target = os.fsencode(os.path.realpath(path))
    with open("/proc/self/maps", "rb") as maps:
        return any(line.rstrip(b"\n").endswith(target) for line in maps)


def test_str_bytes_and_path_load_the_same_file(model_path):
    loaded = [qor_sdk.Model.from_file(p)
              for p in (model_path, str(model_path), os.fsencode(model_path))]
    loaded.append(qor_sdk.Model.from_file(path=model_path))
    facts = {(m.get_id(), m.get_optimal_sample_rate(), m.get_optimal_block_size(16000))
             for m in loaded}
    assert facts == {("m48", 48000, 160)}
    assert all(type(m) is qor_sdk.Model for m in loaded)


@pytest.mark.parametrize("name, data, error, message", [
    ("missing", None, qor_sdk.FileSystemError, FILE_SYSTEM_MESSAGE),
    ("directory", "dir", qor_sdk.FileSystemError, FILE_SYSTEM_MESSAGE),
    ("empty", b"", qor_sdk.ModelInvalidError, INVALID_MESSAGE),
    ("bad-magic", q.build(header=q.Header(magic=bytes(5))), qor_sdk.ModelInvalidError,
     INVALID_MESSAGE),
    ("truncated", enhancer()[:-1], qor_sdk.ModelInvalidError, INVALID_MESSAGE),
    ("body-checksum", q.build(header=q.Header(body_checksum=1)), qor_sdk.ModelInvalidError,
     INVALID_MESSAGE),
    ("version-8", q.build(header=q.Header(version=8)), qor_sdk.ModelVersionUnsupportedError,
     "The model file version is not compatible with this SDK version."),
])
def test_load_failures_raise_their_class_with_its_message(tmp_path, name, data, error, message):
    path = tmp_path / name
    if data == "dir":
        path.mkdir()
    elif data is not None:
        write(path, data)
    with pytest.raises(error) as info:
        qor_sdk.Model.from_file(path)
    assert type(info.value) is error
    assert info.value.message == message
    assert info.value.args == (message,)


def test_bytes_that_are_not_utf8_name_the_file_with_replacement_characters(tmp_path):
    raw = os.fsencode(tmp_path) + b"/m-\xff\xfe.qormodel"
    write(raw, enhancer("raw-name"))
    # Under its own bytes the file is not found: the name the core sees differs.
    with pytest.raises(qor_sdk.FileSystemError):
        qor_sdk.Model.from_file(raw)
    # Each byte that is not UTF-8 became U+FFFD, and that is the file that loads.
    write(tmp_path / "m-\ufffd\ufffd.qormodel", enhancer("replaced"))
    for given in (raw, os.fsdecode(raw), pathlib.Path(os.fsdecode(raw))):
        assert qor_sdk.Model.from_file(given).get_id() == "replaced"


@pytest.mark.parametrize("path", ["m\x00.qormodel", b"m\x00.qormodel",
                                  pathlib.Path("m\x00.qormodel")])
def test_nul_in_the_path_is_a_file_system_error(tmp_path, monkeypatch, path):
    write(tmp_path / "m", enhancer())
    monkeypatch.chdir(tmp_path)  # "m" exists: a path cut at the NUL would load it
    with pytest.raises(Exception) as info:
        qor_sdk.Model.from_file(path)
    assert type(info.value) is qor_sdk.FileSystemError
    assert info.value.message == FILE_SYSTEM_MESSAGE


@pytest.mark.parametrize("call, error, text, note", [
    (lambda: qor_sdk.Model.from_file(None), TypeError,
     "expected str, bytes or os.PathLike object, not NoneType", "while processing 'path'"),
    (lambda: qor_sdk.Model.from_file(5), TypeError,
     "expected str, bytes or os.PathLike object, not int", "while processing 'path'"),
    (lambda: qor_sdk.Model.from_file(), TypeError,
     "Model.from_file() missing 1 required positional argument: 'path'", None),
    (lambda: qor_sdk.Model.from_file("a", "b"), TypeError,
     "Model.from_file() takes 1 positional arguments but 2 were given", None),
    (lambda: qor_sdk.Model.from_file(file="a"), TypeError,
     "Model.from_file() got an unexpected keyword argument 'file'", None),
    (lambda: qor_sdk.Model(), TypeError, "cannot create 'qor_sdk.Model' instances", None),
])
def test_argument_errors(call, error, text, note):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text
    assert getattr(info.value, "__notes__", [None]) == [note]


@pytest.mark.parametrize("model_rate, hop, blocks", [
    # Expected sizes are floor(rate * hop / model_rate), worked out by hand.
    (48000, 480, [(48000, 480), (16000, 160), (44100, 441), (8000, 80), (192000, 1920), (0, 0),
                  (2**32 - 1, 42949672)]),
    (16000, 256, [(16000, 256), (48000, 768), (44100, 705), (0, 0)]),
])
def test_optimal_values(tmp_path, model_rate, hop, blocks):
    model = qor_sdk.Model.from_file(write(tmp_path / "m", enhancer(rate=model_rate, hop=hop)))
    assert model.get_optimal_sample_rate() == model_rate
    assert model.get_optimal_block_size(model.get_optimal_sample_rate()) == hop
    for rate, block in blocks:
        assert model.get_optimal_block_size(rate) == block
        assert model.get_optimal_block_size(sample_rate=rate) == block
        assert type(model.get_optimal_block_size(rate)) is int


@pytest.mark.parametrize("rate, error, text", [
    (-1, OverflowError, "number too small to fit in target type"),
    (2**32, OverflowError, "number too large to fit in target type"),
    (48000.0, TypeError, "'float' object cannot be interpreted as an integer"),
    (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
])
def test_block_size_rate_conversion_errors(model_path, rate, error, text):
    model = qor_sdk.Model.from_file(model_path)
    with pytest.raises(error) as info:
        model.get_optimal_block_size(rate)
    assert str(info.value) == text
    assert info.value.__notes__ == ["while processing 'sample_rate'"]


@pytest.mark.parametrize("member, signature, summary", [
    ("from_file", "(path)", "Creates a new model instance from a file."),
    ("get_id", "($self)", "Returns the model identifier string."),
    ("get_optimal_sample_rate", "($self)", "Retrieves the native sample rate of the model."),
    ("get_optimal_block_size", "($self, sample_rate)",
     "Retrieves the optimal block size for the model at a given sample rate."),
])
def test_method_signatures_and_docstrings(member, signature, summary):
    method = getattr(qor_sdk.Model, member)
    assert method.__text_signature__ == signature
    assert method.__doc__.split("\n")[0] == summary


def test_docstrings_name_no_download_address():
    docs = [qor_sdk.Model.__doc__] + [getattr(qor_sdk.Model, m).__doc__ for m in
                                      ("from_file", "get_id", "get_optimal_sample_rate",
                                       "get_optimal_block_size")]
    assert not any("http" in d for d in docs)
    assert "Path.cwd() / \"model.qormodel\"" in qor_sdk.Model.from_file.__doc__
    assert qor_sdk.Model.__text_signature__ is None


def test_dropping_the_model_unmaps_its_file(model_path):
    model = qor_sdk.Model.from_file(model_path)
    assert is_mapped(model_path)
    del model
    assert not is_mapped(model_path)


def test_a_dependent_keeps_the_model_and_releases_its_handles_first(model_path):
    seen = []
    model = qor_sdk.Model.from_file(model_path)
    holder = hooks.ModelHolder(model, lambda: seen.append(is_mapped(model_path)))
    del model
    # The holder's reference keeps the file mapped after the caller's is gone.
    assert is_mapped(model_path)
    del holder
    # When its handles went, the model was still there; afterwards it is gone too.
    assert seen == [True]
    assert not is_mapped(model_path)


def test_dependent_takes_only_models(model_path):
    with pytest.raises(TypeError) as info:
        hooks.ModelHolder("m", print)
    assert str(info.value) == "'str' object is not an instance of 'Model'"
    assert info.value.__notes__ == ["while processing 'model'"]
    with pytest.raises(TypeError) as info:
        hooks.ModelHolder(None, print)
    assert str(info.value) == "'None' is not an instance of 'Model'"
