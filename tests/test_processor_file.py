"""Whole files through Processor: bit for bit what the C entries give, and a clean run of a
demo-sized enhancement in a child interpreter in development mode with warnings as errors."""

import os
import pathlib
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import qor_sdk
from support import qormodel as q
from support import qormodel_networks as n

RATE = 48000
# Installed beside the module by test builds: drives the C entries without the module.
RUNNER = pathlib.Path(qor_sdk.__file__).parent / "qor_c_entry_runner"


@pytest.fixture(scope="module")
def model_path(tmp_path_factory):
    model, header = n.NETWORK_PRESETS["dfn-tiny"]()
    path = tmp_path_factory.mktemp("file") / "dfn-tiny.qormodel"
    path.write_bytes(q.build(model, header))
    return path


def speech_like(seconds, seed=4):
    """Voiced bursts over a noise floor: the detector, gate and mixer all see changes."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * RATE)) / RATE
    voiced = sum(np.sin(2 * np.pi * f * t) / k for k, f in enumerate((140, 280, 420, 560), 1))
    envelope = (np.sin(2 * np.pi * 1.5 * t) > 0.2).astype(np.float64)
    x = 0.2 * envelope * voiced + 0.02 * rng.standard_normal(t.size)
    return x.astype(np.float32)


def through_c_entries(tmp_path, model_path, x, block, variable, level):
    assert RUNNER.exists(), "the module was built without its test hooks"
    source, result = tmp_path / "in.f32", tmp_path / "out.f32"
    x.tofile(source)
    subprocess.run([str(RUNNER), "process", str(model_path), str(RATE), str(block),
                    "1" if variable else "0", repr(level), str(source), str(result)],
                   check=True, timeout=300)
    return np.fromfile(result, dtype=np.float32)


@pytest.mark.parametrize("block, variable, level", [
    (480, False, 1.0),
    (480, False, 0.6),   # the mixer blends the delayed dry signal in
    (512, True, 1.0),    # the last block is shorter; the block adapter buffers
])
def test_whole_file_equals_the_c_entries_bit_for_bit(tmp_path, model_path, block, variable, level):
    x = speech_like(10.0)
    processor = qor_sdk.Processor(qor_sdk.Model.from_file(str(model_path)),
                                  qor_sdk.ProcessorConfig(RATE, block, variable))
    processor.get_context().set_parameter(qor_sdk.ProcessorParameter.EnhancementLevel, level)
    got = np.concatenate([processor.process(x[i:i + block]) for i in range(0, len(x), block)])
    expected = through_c_entries(tmp_path, model_path, x, block, variable, level)
    assert got.shape == expected.shape == x.shape
    assert np.any(got != 0.0) and not np.array_equal(got, x)
    np.testing.assert_array_equal(got.view(np.uint32), expected.view(np.uint32))


DEMO = textwrap.dedent("""
    import sys
    import numpy as np
    import qor_sdk

    model = qor_sdk.Model.from_file(sys.argv[1])
    processor = qor_sdk.Processor(model, qor_sdk.ProcessorConfig(48000, 480))
    context = processor.get_context()
    energy = processor.get_energy_vad_context()
    context.set_parameter(qor_sdk.ProcessorParameter.EnhancementLevel, 0.8)
    energy.set_parameter(qor_sdk.VadParameter.Sensitivity, 6.0)
    t = np.arange(480000) / 48000
    audio = (0.2 * np.sin(2 * np.pi * 220 * t)
             + 0.02 * np.random.default_rng(0).standard_normal(t.size)).astype(np.float32)
    enhanced = np.concatenate([processor.process(audio[i:i + 480])
                               for i in range(0, audio.size, 480)])
    assert enhanced.shape == audio.shape and np.isfinite(enhanced).all()
    speech = energy.is_speech_detected()
    delay = context.get_audio_delay()
    processor.terminate_session()
    del processor, model
    print(delay, speech)
""")


def test_demo_sized_enhancement_under_development_mode_and_warnings_as_errors(model_path):
    env = dict(os.environ)
    env.pop("QOR_SDK_TEST_HOOKS", None)
    result = subprocess.run([sys.executable, "-X", "dev", "-W", "error", "-c", DEMO,
                             str(model_path)],
                            env=env, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    delay, speech = result.stdout.split()
    assert int(delay) > 0 and speech in ("True", "False")

