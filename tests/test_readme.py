"""The README's Python examples run as written, each in a fresh interpreter in a folder that
holds the model files they name (written by the test model writer, as the README says)."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import qor_sdk
from support import qormodel as q
from support import qormodel_networks as n

ROOT = Path(__file__).resolve().parent.parent
BLOCKS = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
# The files the examples load, by the writer preset the README names for them.
MODELS = {"enhancer.qormodel": "dfn-48k"}


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    path = tmp_path_factory.mktemp("readme")
    for name, preset in MODELS.items():
        model, header = n.NETWORK_PRESETS[preset]()
        (path / name).write_bytes(q.build(model, header))
    return path


def test_readme_has_examples_and_names_their_models():
    assert BLOCKS
    text = (ROOT / "README.md").read_text()
    for name, preset in MODELS.items():
        assert f"--preset {preset} {name}" in text


@pytest.mark.parametrize("code", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_example_runs(folder, code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(Path(qor_sdk.__file__).parent)] +
                                                      sys.path))
    env.pop("QOR_SDK_TEST_HOOKS", None)
    result = subprocess.run([sys.executable, "-X", "dev", "-W", "error", "-c", code], cwd=folder,
                            env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout.strip()
