import subprocess
import sys
import textwrap
import weakref

import pytest

import qor_sdk

EXCEPTION_NAMES = [
    "ParameterOutOfRangeError",
    "NotInitializedError",
    "AudioConfigUnsupportedError",
    "AudioConfigMismatchError",
    "InternalError",
    "ParameterFixedError",
    "ModelInvalidError",
    "ModelVersionUnsupportedError",
    "ModelTypeUnsupportedError",
    "FilePathInvalidError",
    "FileSystemError",
    "ModelDataUnalignedError",
    "ModelDownloadError",
    "UnknownError",
]
FUNCTION_NAMES = ["get_sdk_version", "get_compatible_model_version", "set_sdk_id"]


def run_python(code, hooks=False):
    env = {"PATH": "/usr/bin:/bin"}
    if hooks:
        env["QOR_SDK_TEST_HOOKS"] = "1"
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_all_lists_registered_names_in_registration_order():
    assert qor_sdk.__all__ == FUNCTION_NAMES + EXCEPTION_NAMES
    for name in qor_sdk.__all__:
        assert getattr(qor_sdk, name) is not None


def test_module_namespace_without_test_hooks():
    out = run_python(
        """
        import sys
        import qor_sdk
        public = sorted(n for n in vars(qor_sdk) if not n.startswith("__"))
        print(public == sorted(qor_sdk.__all__))
        print("numpy" in sys.modules)
        print(hasattr(qor_sdk, "shutdown_runtime"), repr(qor_sdk.__doc__))
        """
    )
    # No extra attribute, NumPy not imported by `import qor_sdk`, no shutdown_runtime.
    assert out.split("\n")[:3] == ["True", "False", "False ''"]


def test_reimport_gives_new_module_with_the_same_class_objects():
    out = run_python(
        """
        import sys
        import qor_sdk
        first = qor_sdk
        classes = [getattr(first, n) for n in first.__all__ if isinstance(getattr(first, n), type)]
        del sys.modules["qor_sdk"]
        import qor_sdk
        print(qor_sdk is not first)
        print(all(getattr(qor_sdk, c.__name__) is c for c in classes), len(classes))
        print(qor_sdk.set_sdk_id is not first.set_sdk_id, qor_sdk.__all__ == first.__all__)
        """
    )
    assert out.split() == ["True", "True", "14", "True", "True"]


def test_numpy_is_imported_only_when_an_array_is_needed():
    out = run_python(
        """
        import sys
        import qor_sdk
        print("numpy" in sys.modules)
        import numpy
        print(qor_sdk._testing.convert("array", numpy.arange(3, dtype=numpy.float32)).tolist())
        """,
        hooks=True,
    )
    assert out.split("\n")[:2] == ["False", "[0.0, 1.0, 2.0]"]


def test_functions_are_bound_builtins_of_the_module():
    for name in FUNCTION_NAMES:
        function = getattr(qor_sdk, name)
        assert type(function).__name__ == "builtin_function_or_method"
        assert function.__module__ == "qor_sdk"
        assert function.__self__ is qor_sdk


@pytest.mark.parametrize("name", EXCEPTION_NAMES)
def test_classes_refuse_subclassing_and_weak_references(name):
    cls = getattr(qor_sdk, name)
    assert cls.__module__ == "qor_sdk"
    assert cls.__qualname__ == name
    assert repr(cls) == f"<class 'qor_sdk.{name}'>"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    args = ("m", "d") if name in ("ModelDownloadError", "UnknownError") else ("m",)
    if name == "UnknownError":
        args = ("m", 1)
    instance = cls(*args)
    with pytest.raises(TypeError, match="cannot create weak reference"):
        weakref.ref(instance)
    # Exception instances keep the dictionary their base class provides.
    instance.extra = 1
    assert instance.extra == 1
