#!/usr/bin/env python3
"""Refuses an include or a CMake link that runs against the layers of the project.

Every C/C++ file belongs to one component (by its folder) or to the tests of one component.
A component may include its own headers and those of the components its row below lists;
nothing else. Tests may also include the headers their component may, their own test
folder and tests/support/cpp; a test folder is private to its component. The same rule holds
for CMake: a library links only the libraries of components it may use, a test executable only
those its tests may include, and a target compiles only sources of its own folder. A target
belongs to the component of its first source (of its folder when its sources are not listed),
so new libraries need no entry here.

    scripts/check_layers.py [repository root]

Prints one line per wrong edge and exits 1 when there is any.
"""

import os
import re
import sys

# Component: folders it owns, components it may use directly. The direction is top-down:
# nothing may use a component further down this table. Uses are not transitive: the Python
# module reaches the core only through the wrapper and the C entry header.
ZIRVO = ["zirvo-base", "zirvo-tensor", "zirvo-arena", "zirvo-tensor-ops", "zirvo-params",
         "zirvo-layers"]
# The layout operations whose results come from the arenas: they sit among the tensor
# operations by name but above the arenas, which themselves hand out tensors.
TENSOR_OPS = [f"zirvo/src/tensor/ops/{name}.{suffix}"
              for name in ("concat", "pad", "permute", "transpose") for suffix in ("h", "cpp")]
COMPONENTS = {
    "zirvo-base": (["zirvo/src/base"], []),
    "zirvo-tensor": (["zirvo/src/tensor"], ["zirvo-base"]),
    "zirvo-arena": (["zirvo/src/arena"], ["zirvo-base", "zirvo-tensor"]),
    "zirvo-tensor-ops": (TENSOR_OPS, ["zirvo-base", "zirvo-tensor", "zirvo-arena"]),
    "zirvo-params": (["zirvo/src/params"], ["zirvo-base", "zirvo-tensor"]),
    "zirvo-layers": (["zirvo/src/layers"], ["zirvo-base", "zirvo-tensor", "zirvo-arena",
                                            "zirvo-tensor-ops", "zirvo-params"]),
    "qormodel": (["qormodel/src"], ["zirvo-base", "zirvo-tensor", "zirvo-params"]),
    "custom-layers": (["zirvo/src/custom_layers"], ZIRVO + ["qormodel"]),
    "model-runner": (["model-runner/src"], ZIRVO + ["qormodel", "custom-layers"]),
    "c-api": (["include"], []),
    # The built-in root certificates, shared by the metrics export and the model downloader.
    "root-certificates": (["core/qor-root-certificates/src"], []),
    # Our threads' jobs, the fork hold and the exit stop, shared by telemetry and downloads.
    "threads": (["core/qor-threads/src"], []),
    "telemetry": (["core/qor-sdk-telemetry/src"], ["zirvo-base", "c-api", "root-certificates",
                                                   "threads"]),
    "dsp": (["core/qor-dsp/src"], ["zirvo-base", "zirvo-tensor", "qormodel"]),
    "processor": (["core/qor-processor/src"],
                  ["zirvo-base", "zirvo-tensor", "qormodel", "model-runner", "dsp", "telemetry",
                   "c-api"]),
    "entry": (["core/entry"],
              ["zirvo-base", "zirvo-tensor", "qormodel", "model-runner", "dsp", "telemetry",
               "processor", "c-api"]),
    "sdk-wrapper": (["sdk-wrapper/src"], ["zirvo-base", "c-api", "entry"]),
    "downloader": (["model-downloader/src"], ["zirvo-base", "c-api", "entry", "sdk-wrapper",
                                              "root-certificates", "threads"]),
    "module": (["src"], ["c-api", "sdk-wrapper", "downloader"]),
    "test-support": (["tests/support/cpp"], ["zirvo-base"]),
    # Test fixtures of a component, shared with the tests of every component that may use it.
    "qormodel-fixtures": (["qormodel/testing"], ["zirvo-base", "zirvo-tensor", "zirvo-params",
                                                 "qormodel", "test-support"]),
    "telemetry-fixtures": (["core/qor-sdk-telemetry/testing"],
                           ["zirvo-base", "c-api", "telemetry", "test-support"]),
    "bench": (["bench"], ZIRVO + ["qormodel", "custom-layers", "model-runner", "dsp",
                                  "processor", "telemetry", "c-api"]),
}

# Fixture components and the component whose tests (and whose users' tests) may use them.
FIXTURES = {"qormodel-fixtures": "qormodel", "telemetry-fixtures": "telemetry"}

# Test folders and the components whose tests they hold.
TESTS = {
    "zirvo/tests": ZIRVO + ["custom-layers"],
    "qormodel/tests": ["qormodel"],
    "qormodel/fuzz": ["qormodel"],
    "model-runner/tests": ["model-runner"],
    "core/qor-dsp/tests": ["dsp"],
    "core/qor-processor/tests": ["processor"],
    "core/qor-sdk-telemetry/tests": ["telemetry"],
    "core/entry/tests": ["entry"],
    "sdk-wrapper/tests": ["sdk-wrapper"],
    "model-downloader/tests": ["downloader"],
}

# Edges that run the wrong way and are known: (file or target, what it uses). None today; an
# entry here is a debt with its reason beside it.
KNOWN = set()

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)


def check_table():
    """The table itself: known names only, and no cycle."""
    problems = []
    for name, (_, uses) in COMPONENTS.items():
        for u in uses:
            if u not in COMPONENTS:
                problems.append(f"table: {name} uses unknown component {u}")
    for folder, owners in TESTS.items():
        for o in owners:
            if o not in COMPONENTS:
                problems.append(f"table: {folder} tests unknown component {o}")
    state = {}

    def visit(name, path):
        if state.get(name) == "done":
            return
        if state.get(name) == "open":
            problems.append("table: cycle " + " -> ".join(path + [name]))
            return
        state[name] = "open"
        for u in COMPONENTS[name][1]:
            if u in COMPONENTS:
                visit(u, path + [name])
        state[name] = "done"

    for name in COMPONENTS:
        visit(name, [])
    return problems


def longest_prefix(path, table):
    best = None
    for folder in table:
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def unit_of(path):
    """('tests', folder) for a test folder, ('component', name) for a component, or None."""
    owners = {folder: name for name, (folders, _) in COMPONENTS.items() for folder in folders}
    test = longest_prefix(path, TESTS)
    comp = longest_prefix(path, owners)
    if test is not None and (comp is None or len(test) >= len(comp)):
        return ("tests", test)
    if comp is not None:
        return ("component", owners[comp])
    return None


def may_use(unit):
    """Components whose headers `unit` may include or link."""
    kind, key = unit
    if kind == "component":
        return {key} | set(COMPONENTS[key][1])
    allowed = {"test-support"}
    for owner in TESTS[key]:
        allowed |= {owner} | set(COMPONENTS[owner][1])
    allowed |= {f for f, served in FIXTURES.items() if served in allowed}
    return allowed


def describe(unit):
    return unit[1] if unit[0] == "component" else unit[1]


def source_files(root):
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        dirnames[:] = sorted(d for d in dirnames if not d.startswith((".", "__"))
                             and not (rel == "." and d.startswith("build")))
        for f in sorted(filenames):
            yield os.path.normpath(os.path.join(rel, f)).replace(os.sep, "/")


def resolve(root, including, target, quoted):
    """The repository path `target` names, or None for a header from outside the project."""
    bases = [os.path.dirname(including)] if quoted else []
    bases += ["", "include"]
    for base in bases:
        candidate = os.path.normpath(os.path.join(base, target)).replace(os.sep, "/")
        if not candidate.startswith("../") and os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def check_includes(root):
    problems = []
    for path in source_files(root):
        if not path.endswith(SOURCE_SUFFIXES):
            continue
        unit = unit_of(path)
        if unit is None:
            problems.append(f"{path}: in no component of the layer table")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for m in INCLUDE.finditer(text):
            target = resolve(root, path, m.group(2), m.group(1) == '"')
            if target is None or (path, target) in KNOWN:
                continue
            problems += edge_problem(path, unit, target, "includes")
    return problems


def edge_problem(what, unit, target, verb):
    tunit = unit_of(target)
    if tunit is None:
        return [f"{what}: {verb} {target}, which is in no component of the layer table"]
    if tunit == unit:
        return []
    if tunit[0] == "tests":
        return [f"{what}: {verb} {target} from the tests of {describe(tunit)}, which are private to them"]
    if tunit[1] not in may_use(unit):
        return [f"{what}: {verb} {target} of {tunit[1]}, which {describe(unit)} may not use"]
    return []


COMMAND = re.compile(r"^\s*(\w+)\s*\(([^()]*(?:\([^()]*\)[^()]*)*)\)", re.M)
KEYWORDS = {"PUBLIC", "PRIVATE", "INTERFACE", "SOURCES", "DEPS", "TSAN", "STATIC", "SHARED",
            "MODULE", "OBJECT", "WITH_SOABI"}
LIBRARY = ("qor_add_library", "add_library", "python_add_library")
EXECUTABLE = ("qor_add_gtest", "add_executable", "qor_add_bench")


def cmake_commands(root):
    """(CMakeLists path, command, arguments) of every command of every CMakeLists.txt."""
    for path in source_files(root):
        if os.path.basename(path) != "CMakeLists.txt":
            continue
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        for m in COMMAND.finditer(text):
            args = m.group(2).split()
            if args:
                yield path, m.group(1).lower(), args


def target_unit(path, command, args):
    """The unit of a target: that of its first source, else that of its folder."""
    folder = os.path.dirname(path)
    sources = [source_path(folder, a) for a in args[1:] if a.endswith(SOURCE_SUFFIXES)]
    candidates = sources[:1]
    if command in LIBRARY:
        candidates += [folder + "/x.h", folder + "/src/x.h"]
    for c in candidates:
        unit = unit_of(c)
        if unit is not None:
            return unit
    return None


def check_cmake(root):
    problems = []
    units, libraries = {}, {}
    for path, command, args in cmake_commands(root):
        if command in LIBRARY + EXECUTABLE and not args[0].startswith("${"):
            unit = target_unit(path, command, args)
            if unit is None:
                problems.append(f"{path}: target {args[0]} is in no component of the layer table")
                continue
            units[args[0]] = unit
            if command in LIBRARY:
                libraries[args[0]] = unit
    for path, command, args in cmake_commands(root):
        name = args[0]
        if name not in units:
            continue
        unit = units[name]
        if command == "target_link_libraries":
            problems += link_problems(path, name, unit, args[1:], libraries)
        elif command in LIBRARY + EXECUTABLE:
            for a in args[1:]:
                if a.endswith(SOURCE_SUFFIXES):
                    target = source_path(os.path.dirname(path), a)
                    problems += edge_problem(f"{path}: {name}", unit, target, "compiles")
            if "DEPS" in args:
                problems += link_problems(path, name, unit, args[args.index("DEPS") + 1:],
                                          libraries)
    return problems


def source_path(folder, arg):
    for var in ("${PROJECT_SOURCE_DIR}/", "${CMAKE_SOURCE_DIR}/"):
        if arg.startswith(var):
            return os.path.normpath(arg[len(var):]).replace(os.sep, "/")
    return os.path.normpath(os.path.join(folder, arg)).replace(os.sep, "/")


def link_problems(path, name, unit, deps, libraries):
    problems = []
    for d in deps:
        if d in KEYWORDS or d not in libraries or (name, d) in KNOWN:
            continue
        dunit = libraries[d]
        if dunit == unit:
            continue
        if dunit[0] == "tests":
            problems.append(f"{path}: {name} links {d} of the tests of {dunit[1]}, which "
                            f"are private to them")
            continue
        if dunit[1] not in may_use(unit):
            problems.append(f"{path}: {name} links {d} of {dunit[1]}, which "
                            f"{describe(unit)} may not use")
    return problems


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    problems = check_table() + check_includes(root) + check_cmake(root)
    for p in problems:
        print(p)
    if problems:
        print(f"layer check: {len(problems)} wrong-way edge(s)")
        return 1
    print("layer check: every include and link runs with the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
