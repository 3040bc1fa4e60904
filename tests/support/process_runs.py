"""Child processes of the process-event tests: each one bounded in time, several run at a time,
and the long repeats that QOR_TEST_STRESS=1 asks for (not part of the normal suite).

Children run the given script with ``python -X faulthandler -c`` (the fault handler names the
crashing thread when a crash comes before the interpreter's own finalisation ends).
"""

import os
import queue
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

STRESS = os.environ.get("QOR_TEST_STRESS", "") == "1"

# Runs at a time: the suite runs on two cores beside other work.
PARALLEL = 4

# Freed memory is filled with a pattern (and never parked in glibc's per-thread cache, which
# skips the filling), so that code touching a freed object crashes at once instead of reading
# what happens to be left there.
FREED_MEMORY_FILLED = "glibc.malloc.tcache_count=0:glibc.malloc.perturb=170"


def repeats(normal, stress):
    """How many times a racy scenario runs: `stress` with QOR_TEST_STRESS=1, else `normal`."""
    return stress if STRESS else normal


def hooked_environment(**changes):
    """This process's environment with the module's test hooks on, and the worker pool's size
    and the allocator's tunables as `changes` give them (else their defaults)."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("QOR_SDK_TEST_HOOKS", "QOR_NUM_THREADS", "GLIBC_TUNABLES")}
    env.update(QOR_SDK_TEST_HOOKS="1", **changes)
    return env


def command(script, args):
    return [sys.executable, "-X", "faulthandler", "-c", script, *map(str, args)]


def run_child(script, args=(), env=None, timeout=60, stdin_text=None):
    """Runs the script to its end (at most `timeout` seconds, else TimeoutExpired after the
    child is killed); returns the CompletedProcess with text output."""
    return subprocess.run(command(script, args), env=env, capture_output=True, text=True,
                          timeout=timeout, input=stdin_text)


def run_children(script, arg_lists, env=None, timeout=60):
    """Runs the script once per argument list, PARALLEL at a time; returns the results in
    order."""
    with ThreadPoolExecutor(PARALLEL) as pool:
        return list(pool.map(lambda args: run_child(script, args, env, timeout), arg_lists))


def failures(results):
    """The exit status and the end of the error output of every child that did not exit 0."""
    return [(r.returncode, r.stderr[-1500:]) for r in results if r.returncode != 0]


class Child:
    """A child that the test talks to while it runs (lines on stdin and stdout); killed on
    leaving the `with` block if it is still running. Its output is read as it comes, so that a
    line can be waited for with a bound."""

    def __init__(self, script, args=(), env=None):
        self.process = subprocess.Popen(command(script, args), env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
        self.lines = queue.Queue()
        self.errors = []
        threading.Thread(target=self._read, args=(self.process.stdout, self.lines.put),
                         daemon=True).start()
        threading.Thread(target=self._read, args=(self.process.stderr, self.errors.append),
                         daemon=True).start()

    @staticmethod
    def _read(stream, put):
        for line in stream:
            put(line.rstrip("\n"))
        put(None)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def line(self, timeout=60):
        """The next line of output; None at its end, or when none came within `timeout` s."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def send(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    def signal(self, number):
        self.process.send_signal(number)

    def wait(self, timeout=60):
        """Waits for the end (TimeoutExpired after `timeout` s); returns the exit status."""
        return self.process.wait(timeout=timeout)

    def error_tail(self):
        return "\n".join(line for line in self.errors if line is not None)[-1500:]
