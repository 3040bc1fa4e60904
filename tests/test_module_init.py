import os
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
    "AsyncTaskError",
]
FUNCTION_NAMES = ["get_sdk_version", "get_compatible_model_version", "set_sdk_id", "analyzer_pair"]
# The sixteen ordinary classes in registration order.
CLASS_ORDER = [
    "Model", "OtelConfig", "ProcessorContext", "ProcessorConfig", "ProcessorParameter",
    "Processor", "ProcessorAsync", "EnergyVadContext", "VadParameter", "VadContext", "Vad",
    "VadAsync", "AnalysisResult", "Collector", "Analyzer", "FileAnalyzer",
]


def run_python(code, hooks=False):
    env = dict(os.environ)
    env.pop("QOR_SDK_TEST_HOOKS", None)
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
    assert qor_sdk.__all__ == FUNCTION_NAMES + CLASS_ORDER + EXCEPTION_NAMES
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
    assert out.split() == ["True", "True", str(len(qor_sdk.__all__) - len(FUNCTION_NAMES)), "True", "True"]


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
    assert qor_sdk.set_sdk_id.__text_signature__ == "(id)"
    assert qor_sdk.set_sdk_id.__doc__ is None
    assert qor_sdk.get_sdk_version.__text_signature__ == "()"
    assert qor_sdk.get_sdk_version.__doc__.split("\n")[0] == (
        "Returns the version of the Kestrova core SDK library used by this package."
    )
    assert qor_sdk.get_sdk_version() == "0.25.1"
    assert qor_sdk.get_compatible_model_version() == 7


@pytest.mark.parametrize("name", CLASS_ORDER)
def test_ordinary_classes_share_the_class_rules(name):
    cls = getattr(qor_sdk, name)
    assert (cls.__module__, cls.__qualname__, cls.__name__) == ("qor_sdk", name, name)
    assert repr(cls) == f"<class 'qor_sdk.{name}'>"
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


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


@pytest.mark.parametrize("name", CLASS_ORDER + EXCEPTION_NAMES)
def test_classes_cannot_be_patched(name):
    cls = getattr(qor_sdk, name)
    some = next(attr for attr in vars(cls) if not attr.startswith("__"))  # a method or property
    kept = vars(cls)[some]
    with pytest.raises(TypeError, match=f"immutable type 'qor_sdk.{name}'"):
        setattr(cls, some, None)
    with pytest.raises(TypeError, match=f"immutable type 'qor_sdk.{name}'"):
        delattr(cls, some)
    with pytest.raises(TypeError, match=f"immutable type 'qor_sdk.{name}'"):
        cls.added = 1
    assert vars(cls)[some] is kept and "added" not in vars(cls)


def test_ordinary_classes_have_no_dictionary_and_no_weak_references():
    # The hidden classes are built by the same machinery as the module's ordinary classes.
    hooks = qor_sdk._testing
    for obj in (hooks.BorrowProbe(), hooks.sealed()):
        cls = type(obj)
        assert cls.__module__ == "qor_sdk"
        with pytest.raises(AttributeError, match="has no attribute 'extra'"):
            obj.extra = 1
        with pytest.raises(TypeError, match="cannot create weak reference"):
            weakref.ref(obj)
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_class_without_constructor_cannot_be_instantiated():
    with pytest.raises(TypeError, match="cannot create 'qor_sdk.Sealed' instances"):
        qor_sdk._testing.Sealed()


def test_class_that_cannot_be_created_is_an_internal_fault(capfd):
    hooks = qor_sdk._testing
    with pytest.raises(BaseException) as info:
        hooks.broken()
    assert type(info.value) is hooks.internal_fault_class()
    assert info.value.args == ("An error occurred while initializing class Broken",)
    # The creation error itself went through the interpreter first.
    assert "TypeError" in capfd.readouterr().err


# Runs SUBINTERPRETER_IMPORT in a new interpreter, by kind: "shared" shares the main
# interpreter's lock (the C API's classic subinterpreter), "isolated" is the interpreters
# module's default, which runs its own lock on versions that have one per interpreter.
SUBINTERPRETER_RUNNERS = {
    "shared": """
        import _testcapi
        _testcapi.run_in_subinterp(code)
        """,
    "isolated": """
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        interpreters.run_string(interp, code)
        interpreters.destroy(interp)
        """,
}

SUBINTERPRETER_IMPORT = """
import os
try:
    import qor_sdk
except ImportError as error:
    os.write(1, ("refused: " + str(error) + chr(10)).encode())
else:
    os.write(1, ("imported" + chr(10)).encode())
"""

# The module's own refusal, and the interpreter's for a module that declares it cannot be
# loaded in a subinterpreter: an interpreter with its own lock checks that first, where the
# version has one lock per interpreter.
OWN_REFUSAL = "qor_sdk can only be imported in the main interpreter, not in a subinterpreter"
REFUSALS = {
    "shared": {OWN_REFUSAL},
    "isolated": {OWN_REFUSAL, "module qor_sdk does not support loading in subinterpreters"},
}


@pytest.mark.parametrize("kind", ["shared", "isolated"])
@pytest.mark.parametrize("main_first", [False, True])
def test_import_in_a_subinterpreter_is_refused(main_first, kind):
    # The module's classes and runtime belong to the main interpreter; elsewhere the import
    # fails cleanly with ImportError, whether or not the main interpreter imported it before,
    # and the main interpreter keeps working (a mapped error raised there afterwards does not
    # hang).
    runner = textwrap.indent(textwrap.dedent(SUBINTERPRETER_RUNNERS[kind]).strip(), "    ")
    lines = [
        "import os",
        f"code = {SUBINTERPRETER_IMPORT!r}",
        f"if {main_first}:",
        "    import qor_sdk",
        "try:",
        runner,
        "except ImportError:",
        "    print('no runner', flush=True)",
        "    raise SystemExit(0)",
        "import qor_sdk",
        "try:",
        "    qor_sdk._testing.raise_result_code(3)",
        "except qor_sdk.NotInitializedError:",
        "    print('mapped', flush=True)",
    ]
    out = run_python("\n".join(lines), hooks=True)
    if out == "no runner\n":
        pytest.skip(f"this interpreter offers no {kind} subinterpreter to tests")
    refused, mapped = out.splitlines()
    assert refused.startswith("refused: ") and refused[len("refused: "):] in REFUSALS[kind], refused
    assert mapped == "mapped"
