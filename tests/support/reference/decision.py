"""The speech decision both the energy detector and the smooth mixer use, in NumPy float32:
durations through whole nanoseconds, hop counts rounded half away from zero, a window of votes
over the last hops with a majority, and a minimum run of hops above the threshold.

Imported by the reference scripts beside it (run as scripts, their folder is on the path)."""

import numpy as np

f32 = np.float32

NANOS = 1_000_000_000
VOTES = 600


def seconds(ns):
    """Whole nanoseconds as f32 seconds, seconds and fraction converted apart."""
    return f32(ns // NANOS) + f32(ns % NANOS) / f32(1e9)


def to_nanos(s):
    """f32 seconds as whole nanoseconds; 0 for anything not above 0."""
    s = float(s)
    if not s > 0:
        return 0
    whole = np.floor(s)
    return int(whole) * NANOS + int(np.round((s - whole) * 1e9))


def through_nanos(s):
    return seconds(to_nanos(s))


def round_half_away(x):
    x = float(x)
    return x if x != x else float(np.sign(x) * np.floor(abs(x) + 0.5))


def to_count(x, limit=2**64 - 1):
    r = round_half_away(x)
    return 0 if not r > 0 else min(int(r), limit)


def hops(s, rate, hop):
    return through_nanos(s) * f32(rate) / f32(hop)


class Decision:
    def __init__(self, threshold, hold_s, min_s, rate, hop):
        self.threshold = f32(threshold)
        self.window = min(2 * to_count(hops(hold_s, rate, hop)), VOTES)
        self.majority = max(1, self.window // 2)
        self.min_run = to_count(hops(min_s, rate, hop))
        self.reset()

    def reset(self):
        self.votes, self.pos, self.run, self.speech = [0] * VOTES, 0, 0, False

    def set_threshold(self, t):
        """A new threshold counts (and restarts the decision) only when it differs by more
        than a relative 2^-18 from the current one."""
        s = self.threshold
        if abs(t - s) > max(abs(s), abs(t)) * f32(3.8146973e-6):
            self.threshold = f32(t)
            self.reset()

    def decide(self, v):
        self.pos = 0 if self.window == 0 else (self.pos + 1) % self.window
        above = bool(f32(v) > self.threshold)
        self.votes[self.pos] = int(above)
        count = sum(self.votes[: self.window])
        if above:
            self.run += 1
            self.speech = self.run >= self.min_run
        else:
            self.run = 0
            self.speech = count >= self.majority
        return self.speech
