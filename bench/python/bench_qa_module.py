"""The quantum analyzer module end to end, beside numpy on the same vectors in the same run.

Python writes result vectors of n complex doubles (n = 2^14 and 2^18) to a node of the simulated
data server's VTRQA device, one after another; the server streams each to the module, which takes
it from the session, keeps it as the node's newest vector and publishes it shifted, rotated and
scaled in the I/Q plane; Python reads the published vectors. Per repetition the writes go on for a
while (after warm-up vectors), and the module's own thread's processor time over that while is
divided by the vectors it published, each counted once (a read returns the newest vector again
until a newer one comes: the vectors are told apart by their timestamps). The reference is numpy on
the same vectors: the same shift, rotation and scaling as whole-array operations, timed in processor
time of the Python thread. Both sides are processor time of one thread each, so the other programs
on a shared machine change them little; module and numpy alternate, ten times.
The goal: the module's thread spends at most what a user's own way to the same results takes, in the
same repetitions: a session of the user's, subscribed to the node, polls each vector written and
numpy transforms it (the Python thread's processor time in the polls and numpy; figure: that over
the module's, >= 1). numpy's time alone beside the module's is printed as a figure, not a goal: the
module's thread receives the vectors as well, which numpy's figure does not hold. numpy's loop-free
form makes a temporary array per operation; the module makes one pass over the values, straight into the
record's buffer, but its thread also runs the session's poll, which receives the vector's frames and
assembles them. At 2^14 values the
poll's and the loop's fixed costs a vector weigh most: the loop's pass that finds no vector pauses
20 ms, and that pause alone is charged about half of an idle pass's processor time. Each vector
costs the module's thread one wake from that pause, one poll that receives it (half of the poll is
the kernel's receive and the acknowledgements it sends) and one served read (the saver's copy of
what the read delivers, the hand-over, the reader's wake): at 2^10 values its thread spends nearly
what it spends at 2^14. numpy's figure holds none of these fixed costs; the user's figure does.
"""

import os
import pathlib
import statistics
import sys
import time

import numpy as np

import tolva.core

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"))
from goals import goal, si  # noqa: E402
from module_bench import dicts_with, summarize, thread_seconds  # noqa: E402
from qxsim_process import QxsimProcess  # noqa: E402

DEVICE = "dev8000"
RESULT = f"/{DEVICE}/qas/0/result/data/0/wave"
SIZES = (1 << 14, 1 << 18)
REPEATS = 10
WARM_UP_VECTORS = 5
# Seconds of one timed module run: at 2^18 values a second holds about a dozen vectors, too few for
# a steady figure a run.
WINDOW = 2.0
DEADLINE = 60.0
SHIFT_I, SHIFT_Q, ROTATION, SCALING_I, SCALING_Q = 0.25, -0.5, 30.0, 2.0, 0.5


def published(module, size, seen):
    """The vectors of `size` values in the module's read that `seen` (timestamps) does not hold yet;
    adds their timestamps to it. Every read returns the node's newest vector, also when it returned
    it before: a vector counts once, by its timestamp."""
    fresh = []
    for w in dicts_with(module.read(True).get(RESULT, []), "timestamp"):
        if len(w.get("vector", [])) == size and w["timestamp"] not in seen:
            seen.add(w["timestamp"])
            fresh.append(w)
    return fresh


def transform(values):
    """The module's transformation, as numpy computes it."""
    theta = np.deg2rad(ROTATION)
    turned = (values + complex(SHIFT_I, SHIFT_Q)) * complex(np.cos(theta), np.sin(theta))
    return SCALING_I * turned.real + 1j * (SCALING_Q * turned.imag)


def module_run(daq, module, values, until, seen):
    """Writes `values` until `until` vectors were published or WINDOW seconds passed (at least one
    vector); returns (vectors published, processor seconds of the module's thread, the last one).
    `seen` holds the timestamps of the vectors counted before."""
    cpu = thread_seconds("quantumAnalyzer")
    started = time.monotonic()
    found = []
    while (time.monotonic() - started < WINDOW and len(found) < until) or not found:
        if time.monotonic() - started > DEADLINE:
            raise RuntimeError("the written vectors do not reach the module")
        daq.setVector(RESULT, values)
        found += published(module, values.size, seen)
    # The last vectors written may still be on their way: they count once published. A read is
    # served by the module's thread, so these reads are few.
    settled = time.monotonic() + 0.2
    while time.monotonic() < settled:
        time.sleep(0.05)
        found += published(module, values.size, seen)
    cpu = thread_seconds("quantumAnalyzer") - cpu
    return len(found), cpu, np.asarray(found[-1]["vector"])


def numpy_run(values, count):
    started = time.thread_time()
    for _ in range(count):
        out = transform(values)
    seconds = time.thread_time() - started
    assert out.size == values.size
    return seconds


def user_run(daq, user, values, count):
    """A user's own way to the same results: `count` vectors written as before, each polled by the
    user's session `user` (subscribed to the node) and transformed with numpy; returns the Python
    thread's processor seconds in the polls and numpy (the writes not counted)."""
    seconds = 0.0
    for _ in range(count):
        daq.setVector(RESULT, values)
        started = time.monotonic()
        got = None
        while got is None:
            if time.monotonic() - started > DEADLINE:
                raise RuntimeError("the written vectors do not reach the user's poll")
            before = time.thread_time()
            data = user.poll(0.01, 100, flat=True)
            for w in dicts_with(data.get(RESULT, []), "timestamp"):
                if len(w.get("vector", [])) == values.size:
                    got = transform(np.asarray(w["vector"]))
            seconds += time.thread_time() - before
    return seconds


def measure(daq, user, size):
    rng = np.random.default_rng(87)
    values = rng.standard_normal(size) + 1j * rng.standard_normal(size)
    module = daq.quantumAnalyzerModule()
    try:
        for key, value in (("shifti", SHIFT_I), ("shiftq", SHIFT_Q), ("rotation", ROTATION),
                           ("scalingi", SCALING_I), ("scalingq", SCALING_Q)):
            module.set(key, value)
        module.subscribe(RESULT)
        module.execute()
        seen = set()
        made, _, last = module_run(daq, module, values, WARM_UP_VECTORS, seen)
        if not np.allclose(last, transform(values), rtol=1e-12, atol=1e-12):
            raise RuntimeError("the module published other values than numpy computes")
        times = []
        user_times = []
        user.subscribe(RESULT)
        user_run(daq, user, values, WARM_UP_VECTORS)
        for _ in range(REPEATS):
            made, cpu, _ = module_run(daq, module, values, 1 << 30, seen)
            times.append((cpu / made, numpy_run(values, made) / made))
            user.poll(0.01, 100, flat=True)  # what arrived while the module ran
            user_times.append((cpu / made, user_run(daq, user, values, made) / made))
            published(module, values.size, seen)  # what the module made of them counts for no run
        user.unsubscribe("*")
    finally:
        module.clear()
    what = f"quantum analyzer module end to end, 2^{size.bit_length() - 1} values"
    summarize(what, "vector", times, f"{made} vectors in the last {WINDOW:g} s; ", bound=None)
    summarize_user(what, times=user_times)


def summarize_user(what, times):
    """The goal against a user's poll and numpy: the module's thread at most their processor time a
    vector; the run of the median ratio counts."""
    ratios = [user / module if module > 0 else float("inf") for module, user in times]
    median = statistics.median_low(ratios)
    module, user = times[ratios.index(median)]
    print(f"{what}: module thread {si(module, 's')} a vector, a user's poll and numpy {si(user, 's')}; "
          f"ratio per run " + ", ".join(f"{r:.2f}" for r in ratios), flush=True)
    goal(f"{what}: (user's poll + numpy) time / module thread time a vector", median, ">=", 1.0,
         f"{si(module, 's')} beside {si(user, 's')} poll and numpy (median of {len(times)} runs)")


def main():
    build = pathlib.Path(os.environ.get("TOLVA_BUILD_DIR", "build/release"))
    server = QxsimProcess(build / "sim" / "qxsim", "--device", f"{DEVICE}:VTRQA")
    daq = tolva.core.qxDAQServer(server.host, server.binmsg, 6)
    user = tolva.core.qxDAQServer(server.host, server.binmsg, 6)
    try:
        for size in SIZES:
            measure(daq, user, size)
    finally:
        user.disconnect()
        daq.disconnect()
        server.stop()


if __name__ == "__main__":
    main()
