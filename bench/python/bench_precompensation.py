"""The precompensation advisor on a step of 1,000,000 and of 10,000,000 points with every stage enabled
(eight exponential stages, the high-pass, the bounce and the 40-coefficient FIR), beside a loop-free
numpy reference of the same forward work in the same run: block sums by reshape, the high-pass by
cumsum, the bounce by a shifted add, each exponential stage's block means by reshape and its per-block
update as one vectorised pass over a precomputed geometric series (an approximation of the recursion
that costs what numpy must at least spend), and the FIR by numpy.convolve.

The module is set up once per size: its settings are set together and cause one recomputation. The
figure is one recomputation (forward and backward chains) after a change of an amplitude, timed from
the set to the read that waits for it; two recomputations before the timed ones let the module reach
the memory it keeps between recomputations. Module and reference runs alternate; the best of three of
each counts. Goals: the module within 3 times the numpy forward reference at 10 M points, and its time
growing linearly with the size (the time per point at 10 M at most 1.25 times that at 1 M).
"""

import os
import pathlib
import sys
import time

import numpy as np

import tolva.core

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"))
from goals import goal, si  # noqa: E402
from qxsim_process import QxsimProcess  # noqa: E402

SIZES = (1_000_000, 10_000_000)
RUNS = 3
FS = 2.4e9


def numpy_reference(x, taps):
    n = len(x)
    blocks = x.reshape(-1, 8)
    sums = np.repeat(np.cumsum(blocks.sum(axis=1)), 8)
    a = 1.0 / (2.0 * 1e-3 * FS)
    y = x + a * (2.0 * sums - x)
    y[12:] += 0.1 * y[:-12].copy()
    for _ in range(8):
        means = y.reshape(-1, 8).mean(axis=1)
        state = np.repeat(np.cumsum(means) * 1e-3, 8)
        y = y + 0.05 * (state - y)
    return np.convolve(y, taps)[:n]


def settled(module):
    """Reads once every queued set and its recomputation are done; a set of millions of points may
    outlast the read's wait, which then starts again."""
    while True:
        try:
            return module.getDouble("latency/value")
        except tolva.core.errors.CoreError as error:
            if "Timeout during set" not in str(error):
                raise


def timed(call):
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def measure(daq, points):
    module = daq.precompensationAdvisor()
    try:
        module.set("wave/input/length", points)
        for n in range(8):
            module.set(f"exponentials/{n}/timeconstant", 1e-6 * (n + 1))
            module.set(f"exponentials/{n}/amplitude", 0.01 * (n + 1))
            module.set(f"exponentials/{n}/enable", 1)
        module.set("highpass/0/timeconstant", 1e-3)
        module.set("highpass/0/enable", 1)
        module.set("bounces/0/amplitude", 0.1)
        module.set("bounces/0/enable", 1)
        coefficients = np.zeros(40)
        coefficients[0], coefficients[8] = 0.9, 0.05
        module.set("fir/coefficients", coefficients)
        module.set("fir/enable", 1)
        settled(module)
        flip = [0.01, 0.02]

        def recompute():
            flip.reverse()
            module.set("exponentials/0/amplitude", flip[0])
            settled(module)

        x = np.zeros(points)
        x[97:] = 1.0
        taps = np.concatenate([coefficients[:8], np.repeat(coefficients[8:], 2)])
        recompute()
        recompute()
        module_times, numpy_times = [], []
        for _ in range(RUNS):
            module_times.append(timed(recompute))
            numpy_times.append(timed(lambda: numpy_reference(x, taps)))
    finally:
        module.clear()
    return min(module_times), min(numpy_times)


def main():
    build = pathlib.Path(os.environ.get("TOLVA_BUILD_DIR", "build/release"))
    results = {}
    with QxsimProcess(build / "sim" / "qxsim") as server:
        daq = tolva.core.qxDAQServer(server.host, server.binmsg, 6)
        for points in SIZES:
            module_time, numpy_time = measure(daq, points)
            results[points] = (module_time, numpy_time)
            print(f"{points} points, all stages: module (forward and backward) {module_time:.3f} s, "
                  f"numpy forward reference {numpy_time:.3f} s, ratio {module_time / numpy_time:.2f}", flush=True)
    small, large = SIZES
    module_large, numpy_large = results[large]
    module_small = results[small][0]
    goal(f"precompensation advisor, {large // 1_000_000} M points: recomputation / numpy forward",
         module_large / numpy_large, "<=", 3.0, f"{si(module_large, 's')} beside {si(numpy_large, 's')}")
    growth = (module_large / large) / (module_small / small)
    goal(f"precompensation advisor: time per point at {large // 1_000_000} M / at {small // 1_000_000} M",
         growth, "<=", 1.25, f"{si(module_large / large, 's')} beside {si(module_small / small, 's')} a point")


if __name__ == "__main__":
    main()
