#!/usr/bin/env python3
"""Refuses an include or a CMake link that runs against the layers of the project.

Every C/C++ file belongs to one component (by its folder) or to the tests of one component.
A component may include its own headers and those of the components its row below lists;
nothing else. Tests may also include the headers their component may, their own test
folder and tests/support/cpp; a test folder is private to its component. The same rule holds
for CMake: a library links only the targets of components it may use, a test executable only
those its tests may include, and a target compiles only sources of its own folder.

    scripts/check_layers.py [repository root]

Prints one line per wrong edge and exits 1 when there is any.
"""

import os
import re
import sys

# Component: folders it owns, components it may use directly. The direction is top-down:
# nothing may use a component further down this table. Uses are not transitive: the Python
# module reaches the core only through the wrapper and the C entry header.
ZIRVO = ["zirvo-base", "zirvo-tensor", "zirvo-params", "zirvo-layers"]
COMPONENTS = {
    "zirvo-base": (["zirvo/src/base"], []),
    "zirvo-tensor": (["zirvo/src/tensor", "zirvo/src/arena"], ["zirvo-base"]),
    "zirvo-params": (["zirvo/src/params"], ["zirvo-base", "zirvo-tensor"]),
    "zirvo-layers": (["zirvo/src/layers"], ["zirvo-base", "zirvo-tensor", "zirvo-params"]),
    "qormodel": (["qormodel/src"], ["zirvo-base", "zirvo-tensor", "zirvo-params"]),
    "custom-layers": (["zirvo/src/custom_layers"], ZIRVO + ["qormodel"]),
    "model-runner": (["model-runner/src"], ZIRVO + ["qormodel", "custom-layers"]),
    "c-api": (["include"], []),
    "telemetry": (["core/qor-sdk-telemetry/src"], ["zirvo-base", "c-api"]),
    "dsp": (["core/qor-dsp/src"], ["zirvo-base", "zirvo-tensor", "qormodel"]),
    "processor": (["core/qor-processor/src"],
                  ["zirvo-base", "zirvo-tensor", "qormodel", "model-runner", "dsp", "telemetry",
                   "c-api"]),
    "entry": (["core/entry"],
              ["zirvo-base", "zirvo-tensor", "qormodel", "model-runner", "dsp", "telemetry",
               "processor", "c-api"]),
    "sdk-wrapper": (["sdk-wrapper/src"], ["zirvo-base", "c-api", "entry"]),
    "downloader": (["model-downloader/src"], ["zirvo-base", "c-api", "sdk-wrapper"]),
    "module": (["src"], ["c-api", "sdk-wrapper", "downloader"]),
    "test-support": (["tests/support/cpp"], ["zirvo-base"]),
    "bench": (["bench"], ZIRVO + ["qormodel", "custom-layers", "model-runner", "dsp",
                                  "processor", "telemetry", "c-api"]),
}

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

# CMake targets of the libraries, by component.
TARGETS = {
    "zirvo_base": "zirvo-base",
    "zirvo_tensor": "zirvo-tensor",
    "zirvo_arena": "zirvo-tensor",
    "zirvo_matmul": "zirvo-tensor",
    "zirvo_params": "zirvo-params",
    "zirvo_kernels": "zirvo-layers",
    "zirvo_layers": "zirvo-layers",
    "zirvo_custom_layers": "custom-layers",
    "qormodel": "qormodel",
    "model_runner": "model-runner",
    "qor_sdk_telemetry": "telemetry",
    "qor_dsp": "dsp",
    "qor_processor": "processor",
    "qor_entry": "entry",
    "qor_sdk_wrapper": "sdk-wrapper",
    "qor_model_downloader": "downloader",
    "qor_sdk": "module",
    "qor_test_support": "test-support",
}

# Edges that run the wrong way and are known: (file or target, what it uses). The matrix
# product still reads the kernel table from the layers folder; both leave this list when the
# kernels move below the tensor engine.
KNOWN = {
    ("zirvo/src/tensor/matmul/sgemm.cpp", "zirvo/src/layers/kernel_table.h"),
    ("zirvo_matmul", "zirvo_kernels"),
}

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


def check_cmake(root):
    problems = []
    for path in source_files(root):
        if os.path.basename(path) != "CMakeLists.txt":
            continue
        folder = os.path.dirname(path)
        with open(os.path.join(root, path), encoding="utf-8") as f:
            text = re.sub(r"#[^\n]*", "", f.read())
        for m in COMMAND.finditer(text):
            command, args = m.group(1).lower(), m.group(2).split()
            if not args:
                continue
            name = args[0]
            if command in ("qor_add_library", "add_library", "python_add_library"):
                if name not in TARGETS:
                    problems.append(f"{path}: library {name} is in no component of the layer table")
                    continue
                unit = ("component", TARGETS[name])
            elif command in ("qor_add_gtest", "add_executable", "qor_add_bench"):
                sources = [a for a in args[1:] if a.endswith(SOURCE_SUFFIXES)]
                first = sources[0] if sources else ""
                unit = unit_of(source_path(folder, first)) if first else None
                if unit is None:
                    continue
            elif command == "target_link_libraries":
                unit = ("component", TARGETS[name]) if name in TARGETS else None
                if unit is None:
                    continue
                problems += link_problems(path, name, unit, args[1:])
                continue
            else:
                continue
            for a in args[1:]:
                if a.endswith(SOURCE_SUFFIXES):
                    p = edge_problem(f"{path}: {name}", unit, source_path(folder, a), "compiles")
                    problems += p
            if "DEPS" in args:
                problems += link_problems(path, name, unit, args[args.index("DEPS") + 1:])
    return problems


def source_path(folder, arg):
    for var in ("${PROJECT_SOURCE_DIR}/", "${CMAKE_SOURCE_DIR}/"):
        if arg.startswith(var):
            return os.path.normpath(arg[len(var):]).replace(os.sep, "/")
    return os.path.normpath(os.path.join(folder, arg)).replace(os.sep, "/")


def link_problems(path, name, unit, deps):
    problems = []
    for d in deps:
        if d in KEYWORDS or d not in TARGETS or (name, d) in KNOWN:
            continue
        if TARGETS[d] not in may_use(unit):
            problems.append(f"{path}: {name} links {d} of {TARGETS[d]}, which "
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
