"""The qor_sdk demo: enhancement, voice-activity detection and quality analysis of a noisy,
speech-like signal that the demo makes itself.

    python3 scripts/demo.py [output folder]     (default: build/demo)

There are no trained models here: the model files are written by the project's test model
writer (tests/support/qormodel.py) with random weights, so the output shows the whole pipeline
at work (rates, blocks, latency, speed, decisions), not what a trained network would hear.
The folder receives the model files and demo.png, a plot of input, output and decisions.
"""

import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import qor_sdk

ROOT = Path(__file__).resolve().parent.parent
SECONDS = 6.0
ENERGY_SENSITIVITY = 3.0
MODELS = {  # role: writer preset
    "enhancer": "dfn-48k",
    "vad": "dfn-vad-48k",
    "analysis": "observability-unet-48k",
}


class Progress:
    """A one-line progress bar for loops over more than a second of audio."""

    WIDTH = 30

    def __init__(self, label, total, seconds):
        self.label, self.total = label, total
        self.shown = seconds > 1.0
        # Redrawn in place on a terminal; a log gets the finished bar only.
        self.live = sys.stdout.isatty()
        self.last = -1

    def update(self, done):
        if not self.shown or (not self.live and done != self.total):
            return
        filled = self.WIDTH * done // self.total
        if filled == self.last and done != self.total:
            return
        self.last = filled
        bar = "#" * filled + "." * (self.WIDTH - filled)
        end = "\n" if done == self.total else ""
        print(f"\r  {self.label:<28} [{bar}] {100 * done // self.total:3d}%", end=end, flush=True)


def write_models(folder):
    paths = {}
    for role, preset in MODELS.items():
        path = folder / f"{role}.qormodel"
        subprocess.run([sys.executable, str(ROOT / "tests/support/qormodel.py"), "--preset",
                        preset, str(path)], check=True)
        paths[role] = path
    return paths


def speech_like(rate, seconds=SECONDS, seed=7):
    """Syllables of a voiced sound (a gliding pitch with its harmonics shaped by two formants)
    in words separated by pauses, over noise and mains hum about 20 dB below the speech. Returns the noisy
    signal and the true speech activity per sample."""
    t = np.arange(int(seconds * rate)) / rate
    words = [(0.4, 1.4), (2.3, 3.1), (4.0, 5.1)]
    active = np.zeros(t.size, dtype=bool)
    for start, stop in words:
        active |= (t >= start) & (t < stop)
    pitch = 140 + 40 * np.sin(2 * np.pi * 0.7 * t)
    phase = 2 * np.pi * np.cumsum(pitch) / rate
    voiced = np.zeros(t.size)
    for k in range(1, 25):
        frequency = k * pitch
        formants = (np.exp(-((frequency - 700) / 250) ** 2)
                    + 0.6 * np.exp(-((frequency - 1800) / 400) ** 2) + 0.05)
        voiced += np.where(frequency < rate / 2, formants * np.sin(k * phase), 0.0)
    syllables = 0.5 * (1 - np.cos(2 * np.pi * 4.0 * t)) ** 2
    speech = 0.25 * voiced / np.abs(voiced).max() * syllables * active
    rng = np.random.default_rng(seed)
    noise = np.cumsum(rng.standard_normal(t.size)) * 0.00025  # brown-ish rumble
    noise = noise - np.convolve(noise, np.ones(64) / 64, mode="same")
    noise += 0.002 * rng.standard_normal(t.size) + 0.001 * np.sin(2 * np.pi * 50 * t)
    noisy = np.clip(speech + noise, -1.0, 1.0).astype(np.float32)
    return noisy, active


def blocks(audio, size):
    """The audio in blocks of `size` samples, the last one padded with zeros."""
    count = -(-audio.size // size)
    padded = np.zeros(count * size, dtype=np.float32)
    padded[:audio.size] = audio
    return padded.reshape(count, size)


def enhance(model, audio, rate):
    config = qor_sdk.ProcessorConfig.optimal(model, sample_rate=rate)
    processor = qor_sdk.Processor(model, config, qor_sdk.OtelConfig(enable=False))
    context = processor.get_context()
    energy = processor.get_energy_vad_context()
    # The energy detector gates the enhanced signal at -35 dBFS and reports speech while the
    # energy of a gated block stays above ten to the power of minus the sensitivity.
    energy.set_parameter(qor_sdk.VadParameter.Sensitivity, ENERGY_SENSITIVITY)
    chunks = blocks(audio, config.block_size)
    progress = Progress(f"Processor at {rate} Hz", len(chunks), audio.size / rate)
    out, decisions = [], []
    began = time.perf_counter()
    for i, chunk in enumerate(chunks):
        out.append(processor.process(chunk))
        decisions.append(energy.is_speech_detected())
        progress.update(i + 1)
    elapsed = time.perf_counter() - began
    result = {
        "rate": rate,
        "block": config.block_size,
        "output": np.concatenate(out)[:audio.size],
        "energy": np.array(decisions),
        "delay": context.get_audio_delay(),
        "energy_delay": energy.get_prediction_delay(),
        "rtf": elapsed / (audio.size / rate),
    }
    processor.terminate_session()
    return result


def detect(model, audio, rate):
    config = qor_sdk.ProcessorConfig.optimal(model, sample_rate=rate)
    vad = qor_sdk.Vad(model, config, qor_sdk.OtelConfig(enable=False))
    context = vad.get_context()
    chunks = blocks(audio, config.block_size)
    progress = Progress(f"Vad at {rate} Hz", len(chunks), audio.size / rate)
    decisions, probabilities = [], []
    began = time.perf_counter()
    for i, chunk in enumerate(chunks):
        vad.process(chunk)
        decisions.append(context.is_speech_detected())
        probabilities.append(context.raw_vad_probability())
        progress.update(i + 1)
    elapsed = time.perf_counter() - began
    result = {
        "block": config.block_size,
        "decisions": np.array(decisions),
        "probabilities": np.array(probabilities),
        "delay": context.get_prediction_delay(),
        "sensitivity": context.get_parameter(qor_sdk.VadParameter.Sensitivity),
        "rtf": elapsed / (audio.size / rate),
    }
    vad.terminate_session()
    return result


def timeline(decisions, per_char):
    """One character per `per_char` decisions: '#' where most of them are speech."""
    count = -(-decisions.size // per_char)
    return "".join("#" if decisions[i * per_char:(i + 1) * per_char].mean() >= 0.5 else "."
                   for i in range(count))


def truth_per_block(active, block):
    return blocks(active.astype(np.float32), block).mean(axis=1) >= 0.5


def plot(path, audio, enhanced, rate, tracks):
    """Input and output waveforms, and one step line per (label, decisions, block size)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    t = np.arange(audio.size) / rate
    figure, axes = plt.subplots(3, 1, figsize=(11, 7), sharex=True)
    axes[0].plot(t, audio, linewidth=0.4, color="tab:gray")
    axes[0].set_title(f"Input: noisy speech-like signal, {rate} Hz")
    axes[1].plot(t, enhanced, linewidth=0.4, color="tab:blue")
    axes[1].set_title("Output of Processor (random-weight model)")
    for row, (label, decisions, block) in enumerate(tracks):
        level = len(tracks) - 1 - row
        block_t = np.arange(decisions.size) * block / rate
        axes[2].fill_between(block_t, level, level + 0.8 * decisions.astype(float),
                             step="post", alpha=0.7)
        axes[2].axhline(level, color="black", linewidth=0.5)
    axes[2].set_yticks([len(tracks) - 1 - row + 0.4 for row in range(len(tracks))],
                       [label for label, _, _ in tracks])
    axes[2].set_title("Speech decisions per block (filled: speech), aligned with the input")
    axes[2].set_xlabel("time (s)")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main(argv):
    folder = Path(argv[1]) if len(argv) > 1 else ROOT / "build" / "demo"
    folder.mkdir(parents=True, exist_ok=True)
    print(f"qor_sdk core {qor_sdk.get_sdk_version()}, model format "
          f"{qor_sdk.get_compatible_model_version()}")
    print(f"Writing random-weight model files into {folder}")
    paths = write_models(folder)
    models = {role: qor_sdk.Model.from_file(path) for role, path in paths.items()}
    for role, model in models.items():
        print(f"  {role:<9} {model.get_id():<28} native rate "
              f"{model.get_optimal_sample_rate()} Hz")

    print(f"\nEnhancing {SECONDS:.0f} s of noisy speech-like audio")
    runs = []
    for rate in (48000, 16000):
        audio, _ = speech_like(rate)
        runs.append(enhance(models["enhancer"], audio, rate))
    audio, active = speech_like(48000)
    print("\nDetecting speech")
    vad = detect(models["vad"], audio, 48000)
    print("\nAnalysing quality with FileAnalyzer")
    results = qor_sdk.FileAnalyzer(models["analysis"]).analyze(audio, 48000)

    print("\nLatency and speed")
    for run in runs:
        print(f"  Processor {run['rate']:>5} Hz: block {run['block']} samples, audio delay "
              f"{run['delay']} samples ({1000 * run['delay'] / run['rate']:.1f} ms), "
              f"real-time factor {run['rtf']:.3f}")
    print(f"  Vad       48000 Hz: block {vad['block']} samples, prediction delay "
          f"{vad['delay']} samples ({1000 * vad['delay'] / 48000:.1f} ms), "
          f"real-time factor {vad['rtf']:.3f}")

    main_run = runs[0]
    # Decisions lag their input by the detector's prediction delay: shifted back by it, each
    # decision stands at the time of the audio it is about.
    tracks = [("truth", truth_per_block(active, main_run["block"]), main_run["block"]),
              ("Vad", vad["decisions"][vad["delay"] // vad["block"]:], vad["block"]),
              ("energy", main_run["energy"][main_run["energy_delay"] // main_run["block"]:],
               main_run["block"])]
    print("\nSpeech decisions at 48000 Hz, one character per 100 ms ('#' speech), aligned "
          "with the input")
    for label, decisions, block in tracks:
        print(f"  {label:<7} {timeline(decisions, max(1, 4800 // block))}")
    for label, decisions, block in tracks[1:]:
        truth = truth_per_block(active, block)[:decisions.size]
        print(f"  {label:<7} speech in {100 * decisions.mean():.0f}% of blocks, "
              f"agrees with the truth in {100 * np.mean(decisions == truth):.0f}%")
    probabilities = vad["probabilities"]
    print(f"  The Vad's raw speech probability stayed between {probabilities.min():.3f} and "
          f"{probabilities.max():.3f} (threshold: its sensitivity, {vad['sensitivity']:.2f}); "
          "with random weights it does not\n  follow the signal, while the energy detector "
          "does.")

    print("\nQuality analysis (0 best, 1 worst; loudness 0 quiet, 1 loud)")
    for i, result in enumerate(results):
        print(f"  window {i}: risk {result.risk_score:.2f}, noise {result.noise:.2f}, "
              f"reverb {result.speaker_reverb:.2f}, loudness {result.speaker_loudness:.2f}, "
              f"interfering speech {result.interfering_speech:.2f}, codec "
              f"{result.codec_degradation:.2f}, packet loss {result.packet_loss:.2f}")

    image = folder / "demo.png"
    plot(image, audio, main_run["output"], 48000, tracks)
    print(f"\nPlot of input, output and decisions: {image}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
