import os
import subprocess
import sys

import qor_sdk

CHECK = os.path.join(os.path.dirname(__file__), "..", "scripts", "check_shipped_module.py")


def test_check_of_the_shipped_module_finds_the_hooks_of_this_test_build():
    # The suite runs on a module built with its hooks; the check that keeps them out of the
    # installed module must find them here, or its passing on a plain build proves nothing.
    result = subprocess.run([sys.executable, CHECK, qor_sdk.__file__], capture_output=True,
                            text=True, timeout=180)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "the module file holds BorrowProbe" in result.stdout
    assert "the module has names outside __all__: _testing" in result.stdout
