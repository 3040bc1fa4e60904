"""Pieces of the scripts that process-event tests run in child interpreters."""

# SIGTERM raises Terminated; SIGINT raises KeyboardInterrupt, also when the suite was started
# with SIGINT ignored (as a background job is).
SIGNAL_HANDLERS = r"""
import signal
class Terminated(Exception):
    pass
def on_term(signum, frame):
    raise Terminated()
signal.signal(signal.SIGTERM, on_term)
signal.signal(signal.SIGINT, signal.default_int_handler)
"""

# A thread that ticks every 20 ms until `stop` is set, then appends its longest gap to
# `worst`: it stands still while another thread holds the interpreter lock. Started with
# `ticker.start()`.
TICKER = r"""
import threading, time
worst = []
stop = threading.Event()
def tick():
    longest, last = 0.0, time.monotonic()
    while not stop.is_set():
        time.sleep(0.02)
        now = time.monotonic()
        longest, last = max(longest, now - last), now
    worst.append(longest)
ticker = threading.Thread(target=tick)
"""
