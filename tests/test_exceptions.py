import pickle
import subprocess
import sys
import textwrap

import pytest

import qor_sdk

hooks = qor_sdk._testing

ONE_FIELD = [
    ("ParameterOutOfRangeError",
     "Parameter value is outside the acceptable range. Check documentation for valid values."),
    ("NotInitializedError",
     "Handle must be initialized before this operation. Call `Processor.initialize`, "
     "`Vad.initialize`, or `Collector.initialize` first."),
    ("AudioConfigUnsupportedError",
     "Audio configuration (sample_rate, block_size) is not supported by the model."),
    ("AudioConfigMismatchError",
     "Audio configuration differs from the one provided during initialization."),
    ("InternalError", "Internal error occurred. Contact support."),
    ("ParameterFixedError",
     "The requested parameter is read-only for this model type and cannot be modified."),
    ("ModelInvalidError", "The model file is invalid or corrupted. Verify the file is correct."),
    ("ModelVersionUnsupportedError",
     "The model file version is not compatible with this SDK version."),
    ("ModelTypeUnsupportedError", "The model type is not supported by this operation."),
    ("FilePathInvalidError", "The file path is invalid."),
    ("FileSystemError",
     "The model file cannot be opened due to a filesystem error. Verify that the file exists."),
    ("ModelDataUnalignedError", "The model data is not aligned to 64 bytes."),
    ("AsyncTaskError",
     "The background task behind an awaitable failed unexpectedly. This is a bug in qor_sdk; "
     "the message tells what went wrong."),
]

# name, text signature, first docstring line, fields (name -> value), positional args
CLASSES = [
    (name, "(message)", doc, {"message": "boom"}, ("boom",)) for name, doc in ONE_FIELD
] + [
    ("ModelDownloadError", "(message, details)", "Model download error occurred.",
     {"message": "boom", "details": "HTTP 404"}, ("boom", "HTTP 404")),
    ("UnknownError", "(message, error_code)", "Unknown error code encountered.",
     {"message": "boom", "error_code": -7}, ("boom", -7)),
]


@pytest.mark.parametrize("name,signature,doc,fields,args", CLASSES)
def test_exception_class_table(name, signature, doc, fields, args):
    cls = getattr(qor_sdk, name)
    assert cls.__text_signature__ == signature
    assert cls.__doc__.split("\n")[0] == doc
    assert cls.__mro__ == (cls, Exception, BaseException, object)

    positional = cls(*args)
    by_name = cls(**fields)
    for instance in (positional, by_name):
        assert instance.args == args
        for field, value in fields.items():
            assert getattr(instance, field) == value
            assert type(getattr(instance, field)) is type(value)
        expected_str = "boom" if len(args) == 1 else str(args)
        assert str(instance) == expected_str
    # Mixed: first by position, the rest by name.
    if len(args) == 2:
        second = list(fields)[1]
        assert cls("boom", **{second: args[1]}).args == args

    for field in fields:
        with pytest.raises(AttributeError):
            setattr(positional, field, args[0])
    clone = pickle.loads(pickle.dumps(positional))
    assert type(clone) is cls and clone.args == args and clone.message == "boom"


def test_parameter_fixed_error_docstring_marks_it_deprecated():
    doc = qor_sdk.ParameterFixedError.__doc__
    assert doc.endswith("\n\n.. deprecated::\n    This error is no longer raised by the SDK.")
    assert qor_sdk.ParameterFixedError("x").message == "x"


CALL_SHAPES = [
    (lambda: qor_sdk.InternalError(), TypeError,
     "InternalError.__new__() missing 1 required positional argument: 'message'"),
    (lambda: qor_sdk.UnknownError(), TypeError,
     "UnknownError.__new__() missing 2 required positional arguments: 'message' and "
     "'error_code'"),
    (lambda: qor_sdk.UnknownError(error_code=3), TypeError,
     "UnknownError.__new__() missing 1 required positional argument: 'message'"),
    (lambda: qor_sdk.InternalError("a", "b"), TypeError,
     "InternalError.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: qor_sdk.ModelDownloadError("a", "b", "c"), TypeError,
     "ModelDownloadError.__new__() takes 2 positional arguments but 3 were given"),
    (lambda: qor_sdk.InternalError(msg="a"), TypeError,
     "InternalError.__new__() got an unexpected keyword argument 'msg'"),
    (lambda: qor_sdk.ModelDownloadError("a", "b", message="a"), TypeError,
     "ModelDownloadError.__new__() got multiple values for argument 'message'"),
]


@pytest.mark.parametrize("call,error,text", CALL_SHAPES)
def test_constructor_argument_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text
    assert not hasattr(info.value, "__notes__")


CONVERSIONS = [
    (lambda: qor_sdk.InternalError(5), TypeError,
     "'int' object is not an instance of 'str'", "message"),
    (lambda: qor_sdk.InternalError(message=b"x"), TypeError,
     "'bytes' object is not an instance of 'str'", "message"),
    (lambda: qor_sdk.ModelDownloadError("m", None), TypeError,
     "'NoneType' object is not an instance of 'str'", "details"),
    (lambda: qor_sdk.UnknownError("m", 2**31), OverflowError,
     "number too large to fit in target type", "error_code"),
    (lambda: qor_sdk.UnknownError("m", -(2**31) - 1), OverflowError,
     "number too small to fit in target type", "error_code"),
    # Beyond the platform's long the text stays the same.
    (lambda: qor_sdk.UnknownError("m", 2**64), OverflowError,
     "number too large to fit in target type", "error_code"),
    (lambda: qor_sdk.UnknownError("m", error_code=-(2**100)), OverflowError,
     "number too small to fit in target type", "error_code"),
    (lambda: qor_sdk.UnknownError("m", "3"), TypeError,
     "'str' object cannot be interpreted as an integer", "error_code"),
    (lambda: qor_sdk.InternalError("\ud800"), UnicodeEncodeError, None, "message"),
]


@pytest.mark.parametrize("call,error,text,param", CONVERSIONS)
def test_constructor_conversion_errors_carry_the_note(call, error, text, param):
    with pytest.raises(error) as info:
        call()
    if text is not None:
        assert str(info.value) == text
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_error_code_edges():
    assert qor_sdk.UnknownError("m", -(2**31)).error_code == -(2**31)
    assert qor_sdk.UnknownError("m", 2**31 - 1).error_code == 2**31 - 1


# code -> (class name, message)
MAPPED = [
    (2, "ParameterOutOfRangeError",
     "Parameter value is outside the acceptable range. Check documentation for valid values."),
    (3, "NotInitializedError", "Handle must be initialized before calling this operation."),
    (4, "AudioConfigUnsupportedError",
     "Audio configuration (sample_rate, block_size) is not supported by the model"),
    (5, "AudioConfigMismatchError",
     "Audio block configuration differs from the one provided during initialization"),
    (7, "InternalError", "Internal error occurred. Contact support."),
    (100, "ModelInvalidError",
     "The model file is invalid or corrupted. Verify the file is correct."),
    (101, "ModelVersionUnsupportedError",
     "The model file version is not compatible with this SDK version."),
    (102, "FilePathInvalidError", "The file path is invalid."),
    (103, "FileSystemError",
     "The model file cannot be opened due to a filesystem error. Verify that the file exists."),
    (104, "ModelDataUnalignedError", "The model data is not aligned to 64 bytes."),
    (105, "ModelTypeUnsupportedError", "The model type is not supported by the requested API."),
]


@pytest.mark.parametrize("code,name,message", MAPPED)
def test_result_code_mapping(code, name, message):
    with pytest.raises(Exception) as info:
        hooks.raise_result_code(code)
    assert type(info.value) is getattr(qor_sdk, name)
    assert info.value.message == message
    assert info.value.args == (message,)
    assert str(info.value) == message


@pytest.mark.parametrize("code", [6, 8, 99, 106, -1, 2**31 - 1, -(2**31)])
def test_unlisted_codes_raise_unknown_error(code):
    with pytest.raises(qor_sdk.UnknownError) as info:
        hooks.raise_result_code(code)
    message = f"Unknown error code: {code}"
    assert info.value.message == message
    assert info.value.error_code == code
    assert info.value.args == (message, code)


def test_success_code_raises_nothing():
    assert hooks.raise_result_code(0) is None


def test_null_pointer_code_is_an_internal_fault():
    fault_class = hooks.internal_fault_class()
    with pytest.raises(BaseException) as info:
        hooks.raise_result_code(1)
    assert type(info.value) is fault_class
    assert "unexpected null pointer error" in info.value.args[0]
    assert "bug" in info.value.args[0]


def test_download_error_carries_the_downloader_text():
    with pytest.raises(qor_sdk.ModelDownloadError) as info:
        hooks.raise_download_error("HTTP status client error (404 Not Found)")
    text = "HTTP status client error (404 Not Found)"
    assert info.value.details == text
    assert info.value.message == "Model download error: " + text
    assert info.value.args == ("Model download error: " + text, text)


def test_mapped_errors_are_caught_as_exception():
    for code in (2, 3, 4, 5, 7, 8, 100, 101, 102, 103, 104, 105):
        try:
            hooks.raise_result_code(code)
        except Exception as error:  # noqa: PERF203 - each code must be caught here
            assert type(error).__module__ == "qor_sdk"
        else:
            pytest.fail(f"code {code} raised nothing")


def run_child(code):
    # A crash must fail this test, not the test process, and a hang must end it.
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=120)


@pytest.mark.parametrize("link", ["__context__", "__cause__"])
def test_releasing_a_long_exception_chain_does_not_overflow_the_stack(link):
    # Each release would recurse into the next link; a chain this long overflows an 8 MiB
    # stack unless deep links are deferred.
    result = run_child(f"""
        import qor_sdk
        previous = None
        for i in range(200_000):
            error = (qor_sdk.InternalError("m") if i % 2 else
                     qor_sdk.UnknownError("m", i))
            error.{link} = previous
            previous = error
        del error, previous
        print("released")
    """)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["released"]
