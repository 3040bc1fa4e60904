"""The type stubs: qor_sdk.pyi is what the module's type-stub records render to, it is installed
with the module, and it agrees with the live module (every name, method, signature and
default), checked here with inspect and with mypy's stubtest."""

import ast
import inspect
import os
import subprocess
import sys
from pathlib import Path

import pytest

import qor_sdk

ROOT = Path(__file__).resolve().parent.parent
STUB = ROOT / "qor_sdk.pyi"
sys.path.insert(0, str(ROOT / "scripts"))
import render_stubs  # noqa: E402


@pytest.fixture(scope="module")
def stub_tree():
    return ast.parse(STUB.read_text())


def top_level(tree):
    """Name -> node of the stub's functions and classes."""
    return {node.name: node for node in tree.body
            if isinstance(node, (ast.FunctionDef, ast.ClassDef))}


def stub_all(tree):
    for node in tree.body:
        if isinstance(node, ast.Assign) and node.targets[0].id == "__all__":
            return [element.value for element in node.value.elts]
    raise AssertionError("the stub has no __all__")


def test_committed_stub_is_what_the_records_render_to():
    rendered = render_stubs.render(qor_sdk._testing.stub_records())
    assert rendered == STUB.read_text(), (
        "qor_sdk.pyi is out of date: run PYTHONPATH=<module with test hooks> "
        "scripts/render_stubs.py")


def test_records_hold_what_the_renderer_needs():
    records = qor_sdk._testing.stub_records()
    assert set(records) == {"functions", "classes", "method_blocks", "enumerations"}
    names = {f["name"] for f in records["functions"]}
    assert names == {"get_sdk_version", "get_compatible_model_version", "analyzer_pair",
                     "set_sdk_id"}
    classes = {c["name"]: c for c in records["classes"]}
    blocks = {}
    for b in records["method_blocks"]:
        blocks.setdefault(b["class"], []).extend(m["name"] for m in b["methods"])
    # Every class record has its methods; sixteen ordinary classes less the two
    # enumerations, the fourteen exception classes of the error kinds and the asyncio
    # bridge's own.
    assert len(classes) == 29 and set(blocks) <= set(classes)
    # The lists hold the newest record first: the exception classes' records, registered in
    # the module's order from one table, come out reversed.
    exceptions = [c["name"] for c in records["classes"] if c["bases"]]
    registered = [n for n in qor_sdk.__all__ if n.endswith("Error")]
    assert exceptions == registered[::-1] and len(exceptions) == 15
    assert all(classes[n]["bases"] == [{"text": "Exception", "imports": []}] for n in exceptions)
    assert {e["name"] for e in records["enumerations"]} == {"ProcessorParameter", "VadParameter"}
    # Docstrings come without the text-signature lines the interpreter reads.
    optimal = next(m for m in [m for b in records["method_blocks"] for m in b["methods"]]
                   if m["name"] == "optimal")
    assert optimal["doc"].startswith("Returns a ProcessorConfig pre-filled")
    assert [(p["name"], p["type"]["text"], p["default"] and p["default"]["text"])
            for p in optimal["params"]] == [
        ("model", "Model", None), ("sample_rate", "typing.Optional[int]", "None"),
        ("block_size", "typing.Optional[int]", "None"), ("variable_block_size", "bool", "False")]
    path = next(m for b in records["method_blocks"] for m in b["methods"]
                if m["name"] == "from_file")["params"][0]["type"]
    assert path == {"text": "str | os.PathLike | pathlib.Path", "imports": ["os", "pathlib"]}


def test_stub_is_installed_next_to_the_module_and_as_stub_package():
    site = Path(qor_sdk.__file__).parent
    assert (site / "qor_sdk.pyi").read_text() == STUB.read_text()
    assert (site / "qor_sdk-stubs" / "__init__.pyi").read_text() == STUB.read_text()


def parameters(function_node, drop_first):
    """(name, default source or None) of a stub function's parameters."""
    args = function_node.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + [ast.unparse(d) for d in
                                                                  args.defaults]
    pairs = [(a.arg, d) for a, d in zip(positional, defaults)]
    return pairs[1:] if drop_first else pairs


def live_parameters(obj):
    """(name, repr of default or None) of a live callable's text signature, without self."""
    signature = inspect.signature(obj)
    return [(p.name, None if p.default is inspect.Parameter.empty else repr(p.default))
            for p in signature.parameters.values() if p.name not in ("self", "cls", "type")]


def stub_members(class_node):
    members = {}
    for node in class_node.body:
        if isinstance(node, ast.FunctionDef):
            decorators = [ast.unparse(d) for d in node.decorator_list]
            if any(d.endswith(".setter") for d in decorators):
                continue
            members[node.name] = (node, decorators)
        elif isinstance(node, ast.AnnAssign):
            members[node.target.id] = (node, [])
    return members


def test_every_live_name_method_and_signature_is_in_the_stub(stub_tree):
    stub = top_level(stub_tree)
    assert sorted(stub_all(stub_tree)) == sorted(qor_sdk.__all__)
    assert set(stub_all(stub_tree)) == set(stub)
    for name in qor_sdk.__all__:
        live, node = getattr(qor_sdk, name), stub[name]
        if not isinstance(live, type):
            assert parameters(node, False) == live_parameters(live), name
            continue
        own = {k: v for k, v in vars(live).items() if not k.startswith("_")}
        members = stub_members(node)
        public = {k for k in members if not k.startswith("_")}
        assert public == set(own), name
        if live.__text_signature__ is not None:
            assert parameters(members["__new__"][0], True) == live_parameters(live), name
        else:
            assert "__new__" not in members, name
        for member, value in own.items():
            stub_node, decorators = members[member]
            if isinstance(value, staticmethod):
                assert decorators == ["staticmethod"], f"{name}.{member}"
                assert parameters(stub_node, False) == live_parameters(getattr(live, member))
            elif type(value).__name__ == "method_descriptor":
                assert decorators == [], f"{name}.{member}"
                assert parameters(stub_node, True) == live_parameters(value), f"{name}.{member}"
            elif type(value).__name__ == "getset_descriptor":
                assert decorators == ["property"], f"{name}.{member}"
            else:  # the enumerations' members
                assert type(value) is live and isinstance(stub_node, ast.AnnAssign), member
        # No class of the module can be subclassed.
        assert [ast.unparse(d) for d in node.decorator_list] == ["typing.final"], name


def stub_doc(node):
    doc = ast.get_docstring(node, clean=False)
    return None if doc is None else inspect.cleandoc(doc)


def live_doc(obj):
    return inspect.cleandoc(obj.__doc__) if obj.__doc__ else None


def test_every_docstring_in_the_stub_is_the_live_one(stub_tree):
    """Functions, classes, methods and properties show the same text in the stub as at run
    time (the stub indents it; the interpreter strips the text signature)."""
    stub = top_level(stub_tree)
    for name in qor_sdk.__all__:
        live, node = getattr(qor_sdk, name), stub[name]
        assert stub_doc(node) == live_doc(live), name
        if not isinstance(live, type):
            continue
        members = stub_members(node)
        for member in vars(live):
            value = getattr(live, member)
            if member.startswith("_") or isinstance(value, live):  # enumeration members
                continue
            assert stub_doc(members[member][0]) == live_doc(value), f"{name}.{member}"


def test_stubtest_finds_no_difference(tmp_path):
    (tmp_path / "stubs").mkdir()
    (tmp_path / "stubs" / "qor_sdk.pyi").write_text(STUB.read_text())
    env = dict(os.environ, MYPYPATH=str(tmp_path / "stubs"),
               PYTHONPATH=os.pathsep.join([str(Path(qor_sdk.__file__).parent)] + sys.path))
    env.pop("QOR_SDK_TEST_HOOKS", None)
    # Subclassing fails for every class (typing.final says so); the C layout that also makes
    # two of them incompatible bases is not stated, as type checkers of today do not know it.
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "qor_sdk",
         "--ignore-disjoint-bases", "--mypy-config-file", os.devnull],
        env=env, cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr


# Every awaitable method, awaited and then called without `await`; each line marked here must
# be the one a type checker flags (the results of the awaited calls are used as their types).
MISSING_AWAIT = '''
import numpy
import numpy.typing
import qor_sdk

Audio = numpy.typing.NDArray[numpy.float32]


async def run(model: qor_sdk.Model, config: qor_sdk.ProcessorConfig, audio: Audio) -> None:
    processor = qor_sdk.ProcessorAsync(model)
    vad = qor_sdk.VadAsync(model)
    await processor.initialize_async(config)
    await vad.initialize_async(config)
    enhanced: Audio = await processor.process_async(audio)
    await vad.process_async(audio)
    path: str = await qor_sdk.Model.download_async("model", "folder")
    await processor.terminate_session_async()
    await vad.terminate_session_async()

    processor.initialize_async(config)  # missing await
    vad.initialize_async(config)  # missing await
    lost: Audio = processor.process_async(audio)  # missing await
    vad.process_async(audio)  # missing await
    where: str = qor_sdk.Model.download_async("model", "folder")  # missing await
    processor.terminate_session_async()  # missing await
    vad.terminate_session_async()  # missing await
'''


def test_a_missing_await_is_a_type_error(tmp_path):
    (tmp_path / "stubs").mkdir()
    (tmp_path / "stubs" / "qor_sdk.pyi").write_text(STUB.read_text())
    program = tmp_path / "program.py"
    program.write_text(MISSING_AWAIT)
    marked = {n for n, line in enumerate(MISSING_AWAIT.splitlines(), 1)
              if line.endswith("# missing await")}
    env = dict(os.environ, MYPYPATH=str(tmp_path / "stubs"))
    # A future left unused is an error code of its own, off by default.
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", os.devnull, "--no-error-summary",
         "--enable-error-code", "unused-awaitable", "--cache-dir", str(tmp_path / "cache"),
         program.name],
        env=env, cwd=tmp_path, capture_output=True, text=True, timeout=600)
    flagged = {int(line.split(":")[1]) for line in result.stdout.splitlines()
               if line.startswith(program.name + ":") and ": error:" in line}
    assert flagged == marked, result.stdout + result.stderr
