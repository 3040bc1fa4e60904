import os
import pathlib
import subprocess
import sys
import threading

import numpy as np
import pytest

import qor_sdk

hooks = qor_sdk._testing

# --- argument matching ---------------------------------------------------------------

CALL_SHAPES = [
    (lambda: qor_sdk.set_sdk_id(), "set_sdk_id() missing 1 required positional argument: 'id'"),
    (lambda: qor_sdk.set_sdk_id(1, 2),
     "set_sdk_id() takes 1 positional arguments but 2 were given"),
    (lambda: qor_sdk.set_sdk_id(ident=1),
     "set_sdk_id() got an unexpected keyword argument 'ident'"),
    (lambda: qor_sdk.set_sdk_id(1, id=1), "set_sdk_id() got multiple values for argument 'id'"),
    (lambda: hooks.signature(),
     "signature() missing 3 required positional arguments: 'a', 'b', and 'c'"),
    (lambda: hooks.signature(1), "signature() missing 2 required positional arguments: 'b' and 'c'"),
    (lambda: hooks.signature(1, c=3), "signature() missing 1 required positional argument: 'b'"),
    (lambda: hooks.signature(1, 2, 3, 4, 5, 6),
     "signature() takes from 3 to 5 positional arguments but 6 were given"),
    (lambda: hooks.signature(1, 2, 3, f=1), "signature() got an unexpected keyword argument 'f'"),
    (lambda: hooks.signature(1, 2, 3, 4, d=4),
     "signature() got multiple values for argument 'd'"),
    (lambda: hooks.BorrowProbe(1), "BorrowProbe.__new__() takes 0 positional arguments but 1 was given"),
]


@pytest.mark.parametrize("call,text", CALL_SHAPES)
def test_argument_matching_errors(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_functions_without_parameters_are_refused_by_the_interpreter():
    with pytest.raises(TypeError, match=r"get_sdk_version\(\) takes no arguments \(1 given\)"):
        qor_sdk.get_sdk_version(1)
    with pytest.raises(TypeError, match="takes no arguments"):
        qor_sdk.get_compatible_model_version(1)


def test_arguments_by_position_or_name():
    omitted = ...
    assert hooks.signature(1, 2, 3) == (1, 2, 3, omitted, omitted)
    assert hooks.signature(c=3, b=2, a=1) == (1, 2, 3, omitted, omitted)
    assert hooks.signature(1, 2, 3, 4, 5) == (1, 2, 3, 4, 5)
    assert hooks.signature(1, 2, 3, e=5, d=4) == (1, 2, 3, 4, 5)
    # None for a parameter whose default is None counts as omitting it; other defaults
    # receive None as a value.
    assert hooks.signature(1, 2, 3, None, None) == (1, 2, 3, omitted, None)
    assert qor_sdk.set_sdk_id(id=12) is None
    assert qor_sdk.set_sdk_id(12) is None


# --- conversions ---------------------------------------------------------------------


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


ACCEPTED = [
    ("u32", 0, 0),
    ("u32", 2**32 - 1, 2**32 - 1),
    ("u32", Index(7), 7),
    ("u32", np.uint32(9), 9),
    ("u32", True, 1),
    ("i32", -(2**31), -(2**31)),
    ("i32", 2**31 - 1, 2**31 - 1),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("u64", Index(3), 3),
    ("f32", 0.1, float(np.float32(0.1))),
    ("f32", 3, 3.0),
    ("f32", np.float64(2.5), 2.5),
    ("f32", 1e39, float("inf")),
    ("bool", True, True),
    ("bool", False, False),
    ("bool", np.bool_(True), True),
    ("bool", np.bool_(False), False),
    ("text", "héllo", "héllo"),
    ("text", type("S", (str,), {})("sub"), "sub"),
    ("path", "dir/model.qormodel", b"dir/model.qormodel"),
    ("path", pathlib.Path("a") / "b", b"a/b"),
    ("path", b"raw\xff", b"raw\xff"),
    ("path", os.fsdecode(b"x\xff"), b"x\xff"),
]


@pytest.mark.parametrize("kind,value,expected", ACCEPTED)
def test_accepted_conversions(kind, value, expected):
    result = hooks.convert(kind, value)
    assert result == expected
    assert type(result) is type(expected)


REFUSED = [
    ("u32", 2**32, OverflowError, "number too large to fit in target type"),
    ("u32", -1, OverflowError, "number too small to fit in target type"),
    ("u32", 2**64, OverflowError, "Python int too large to convert to C long"),
    ("u32", 1.0, TypeError, "'float' object cannot be interpreted as an integer"),
    ("u32", "3", TypeError, "'str' object cannot be interpreted as an integer"),
    ("i32", 2**31, OverflowError, "number too large to fit in target type"),
    ("i32", -(2**31) - 1, OverflowError, "number too small to fit in target type"),
    ("u64", -1, OverflowError, None),
    ("u64", 2**64, OverflowError, None),
    ("u64", 2.0, TypeError, None),
    ("f32", "0.5", TypeError, None),
    ("f32", None, TypeError, None),
    ("bool", 1, TypeError, "'int' object is not an instance of 'bool'"),
    ("bool", None, TypeError, "'NoneType' object is not an instance of 'bool'"),
    ("bool", np.int8(1), TypeError, "'int8' object is not an instance of 'bool'"),
    ("text", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
    ("text", "\ud800", UnicodeEncodeError, None),
    ("path", 5, TypeError, None),
    ("path", None, TypeError, None),
    ("array", [1.0, 2.0], TypeError, "'list' object is not an instance of 'ndarray'"),
    ("array", np.zeros(4), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    ("array", np.zeros((1, 4), np.float32), TypeError,
     "'ndarray' object is not an instance of 'ndarray'"),
    ("array", np.zeros(4, ">f4"), TypeError, "'ndarray' object is not an instance of 'ndarray'"),
    ("array", np.float32(1.0), TypeError, "'float32' object is not an instance of 'ndarray'"),
]


@pytest.mark.parametrize("kind,value,error,text", REFUSED)
def test_refused_conversions_carry_the_note(kind, value, error, text):
    with pytest.raises(error) as info:
        hooks.convert(kind, value)
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == ["while processing 'value'"]


@pytest.mark.parametrize(
    "call,error,text",
    [
        (lambda: qor_sdk.set_sdk_id(-1), OverflowError, "number too small to fit in target type"),
        (lambda: qor_sdk.set_sdk_id(2**32), OverflowError,
         "number too large to fit in target type"),
        (lambda: qor_sdk.set_sdk_id("3"), TypeError,
         "'str' object cannot be interpreted as an integer"),
        (lambda: qor_sdk.set_sdk_id(id=1.5), TypeError,
         "'float' object cannot be interpreted as an integer"),
    ],
)
def test_set_sdk_id_conversion_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text
    assert info.value.__notes__ == ["while processing 'id'"]


def test_first_failing_conversion_ends_the_call():
    with pytest.raises(TypeError) as info:
        hooks.convert(5, "not reached")
    assert info.value.__notes__ == ["while processing 'kind'"]


@pytest.mark.parametrize(
    "make",
    [
        lambda base: base,
        lambda base: base[::2],
        lambda base: base[::-3],
        lambda base: base[1:1],
        lambda base: base.view(type("Sub", (np.ndarray,), {})),
        lambda base: np.frombuffer(b"\0" + base.tobytes(), np.float32, offset=1, count=base.size),
    ],
)
def test_float32_arrays_of_any_stride_are_read_where_they_lie(make):
    base = np.arange(11, dtype=np.float32) * 0.5 - 1.0
    source = make(base)
    before = source.copy()
    result = hooks.convert("array", source)
    assert type(result) is np.ndarray
    assert result.dtype == np.float32 and result.ndim == 1
    assert result.flags.owndata
    np.testing.assert_array_equal(result, np.asarray(source))
    assert not np.shares_memory(result, base)
    np.testing.assert_array_equal(source, before)


# --- internal faults -----------------------------------------------------------------


def test_internal_fault_is_not_caught_by_except_exception(capfd):
    caught = None
    try:
        try:
            hooks.fault("invariant broken: x")
        except Exception:  # must not catch it
            pytest.fail("an internal fault was caught as Exception")
    except BaseException as error:
        caught = error
    cls = hooks.internal_fault_class()
    assert type(caught) is cls
    assert cls.__mro__ == (cls, BaseException, object)
    assert caught.args == ("invariant broken: x",)
    report = capfd.readouterr().err
    assert "invariant broken: x" in report
    assert "src/lib/testing.cpp:" in report
    assert threading.current_thread() is threading.main_thread()


def test_internal_fault_without_text_gets_a_generic_text():
    with pytest.raises(BaseException) as info:
        hooks.fault()
    assert type(info.value) is hooks.internal_fault_class()
    assert len(info.value.args) == 1 and info.value.args[0]


def test_equality_fault_report_names_entry_code_and_zero():
    assert hooks.expect_zero("qor_analyzer_reset", 0) is None
    with pytest.raises(BaseException) as info:
        hooks.expect_zero("qor_analyzer_reset", 7)
    assert type(info.value) is hooks.internal_fault_class()
    text = info.value.args[0]
    assert (
        "`qor_analyzer_reset` failed. This is a bug, please open an issue on GitHub for "
        "further investigation." in text
    )
    assert "7" in text and "0" in text


# --- borrows and the interpreter lock ------------------------------------------------


def hold_in_thread(probe, exclusive):
    errors = []

    def run():
        try:
            probe.hold(exclusive)
        except BaseException as error:  # reported to the test thread
            errors.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    assert hooks.wait_held(10.0), "the holding call did not start"
    return thread, errors


@pytest.mark.parametrize("exclusive", [True, False])
def test_borrow_conflicts_raise_at_once_while_another_call_holds_the_object(exclusive):
    probe = hooks.BorrowProbe()
    other = hooks.BorrowProbe()
    thread, errors = hold_in_thread(probe, exclusive)
    try:
        with pytest.raises(RuntimeError) as info:
            probe.exclusive()
        assert str(info.value) == "Already borrowed"
        if exclusive:
            with pytest.raises(RuntimeError) as info:
                probe.shared()
            assert str(info.value) == "Already mutably borrowed"
        else:
            assert probe.shared() is None
        # Other objects are unaffected.
        assert other.exclusive() is None
    finally:
        hooks.open_gate()
        thread.join(10)
    assert not errors
    # The borrow is returned when the call ends.
    assert probe.exclusive() is None
    assert probe.shared() is None


def test_property_setter_converts_before_it_borrows():
    probe = hooks.BorrowProbe()
    probe.value = 0.1
    assert probe.value == float(np.float32(0.1))
    with pytest.raises(AttributeError) as info:
        del probe.value
    assert str(info.value) == "property has no deleter"
    thread, errors = hold_in_thread(probe, True)
    try:
        # A value that cannot be converted fails on conversion, before the borrow is tried.
        with pytest.raises(TypeError) as info:
            probe.value = "x"
        assert info.value.__notes__ == ["while processing 'value'"]
        with pytest.raises(RuntimeError) as info:
            probe.value = 1.0
        assert str(info.value) == "Already borrowed"
        with pytest.raises(RuntimeError) as info:
            probe.value
        assert str(info.value) == "Already mutably borrowed"
    finally:
        hooks.open_gate()
        thread.join(10)
    assert not errors
    assert probe.value == float(np.float32(0.1))


@pytest.mark.parametrize(
    "value,text",
    [
        (None, "'None' is not an instance of 'BorrowProbe'"),
        (5, "'int' object is not an instance of 'BorrowProbe'"),
        (qor_sdk.InternalError("x"), "'InternalError' object is not an instance of 'BorrowProbe'"),
    ],
)
def test_module_class_arguments_are_checked(value, text):
    with pytest.raises(TypeError) as info:
        hooks.read_probe(value)
    assert str(info.value) == text
    assert info.value.__notes__ == ["while processing 'probe'"]


def test_module_class_argument_is_read_under_a_shared_borrow():
    probe = hooks.BorrowProbe()
    probe.value = 2.5
    assert hooks.read_probe(probe=probe) == 2.5
    thread, errors = hold_in_thread(probe, False)
    try:
        assert hooks.read_probe(probe) == 2.5
    finally:
        hooks.open_gate()
        thread.join(10)
    thread, errors = hold_in_thread(probe, True)
    try:
        with pytest.raises(RuntimeError) as info:
            hooks.read_probe(probe)
        assert str(info.value) == "Already mutably borrowed"
    finally:
        hooks.open_gate()
        thread.join(10)
    assert not errors


def test_failed_call_returns_its_borrow():
    probe = hooks.BorrowProbe()
    with pytest.raises(TypeError):
        probe.hold(1)
    assert probe.exclusive() is None


def test_reference_dropped_without_the_lock_is_released_later():
    class Payload:
        pass

    payload = Payload()
    before = sys.getrefcount(payload)
    for _ in range(5):
        hooks.release_unlocked(payload)
    assert sys.getrefcount(payload) == before


def test_daemon_thread_in_a_call_without_the_lock_ends_quietly_at_interpreter_exit():
    # The holding call wakes while the interpreter finalises (the object's finaliser runs after
    # the interpreter refuses its lock to other threads) and takes the lock back: the
    # interpreter ends that thread by unwinding it, which must not abort the process.
    code = """
import threading, time
import qor_sdk
hooks = qor_sdk._testing
probe = hooks.BorrowProbe()
threading.Thread(target=probe.hold, args=(True,), daemon=True).start()
assert hooks.wait_held(10.0)
class OpenAtTeardown:
    def __init__(self):
        self.open, self.sleep = hooks.open_gate, time.sleep
    def __del__(self):
        self.open()
        self.sleep(0.5)  # the woken thread meets the finalising interpreter meanwhile
keeper = OpenAtTeardown()
print("exiting", flush=True)
"""
    env = dict(os.environ, QOR_SDK_TEST_HOOKS="1")
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "exiting\n"
    assert "terminate called" not in result.stderr
