#!/usr/bin/env python3
"""Checks that a built qor_sdk module holds none of the test suite's hooks.

    scripts/check_shipped_module.py <path of the qor_sdk extension file>

The module is imported in a child process with the hooks' environment variable set, and its
namespace must hold only the names of __all__; the file must not contain the hooks' names
either (code that is there but not reachable is still shipped). Exits 1 on any finding.
"""

import os
import subprocess
import sys

# Names that only the hooks' code carries.
MARKERS = [b"qor_sdk._testing", b"BorrowProbe", b"QOR_SDK_TEST_HOOKS", b"runtime_spawn_blocking",
           b"read_probe", b"stub_records", b"scripted_vad", b"release_jobs_when_waited_for"]

CHILD = """
import sys
sys.path.insert(0, sys.argv[1])
import qor_sdk
assert qor_sdk.__file__ == sys.argv[2], qor_sdk.__file__
extra = sorted(n for n in vars(qor_sdk) if not n.startswith("__") and n not in qor_sdk.__all__)
print(" ".join(extra))
"""


def check(path):
    path = os.path.abspath(path)
    problems = []
    with open(path, "rb") as f:
        data = f.read()
    for marker in MARKERS:
        if marker in data:
            problems.append(f"the module file holds {marker.decode()}")
    env = dict(os.environ, QOR_SDK_TEST_HOOKS="1")
    child = subprocess.run([sys.executable, "-c", CHILD, os.path.dirname(path), path], env=env,
                           capture_output=True, text=True, timeout=120)
    if child.returncode != 0:
        problems.append("importing the module failed: " + child.stderr.strip())
    elif child.stdout.strip():
        problems.append("the module has names outside __all__: " + child.stdout.strip())
    return problems


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    problems = check(argv[1])
    for p in problems:
        print(p)
    if problems:
        return 1
    print("the module holds no test hook")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
