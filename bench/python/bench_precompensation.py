"""The precompensation advisor on a 10,000,000-point step with every stage enabled (eight exponential
stages, the high-pass, the bounce and the 40-coefficient FIR), beside a loop-free numpy reference of
the same forward work in the same run: block sums by reshape, the high-pass by cumsum, the bounce by
a shifted add, each exponential stage's block means by reshape and its per-block update as one
vectorised pass over a precomputed geometric series (an approximation of the recursion that costs
what numpy must at least spend), and the FIR by numpy.convolve. The module's figure covers one
recomputation (forward and backward chains) after a change of an amplitude; the best of three runs
counts. Goal: the module's forward and backward chains within 3 times the numpy forward reference.
"""

import os
import pathlib
import sys
import time

import numpy as np

import tolva.core

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"))
from qxsim_process import QxsimProcess  # noqa: E402

POINTS = 10_000_000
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


def best_of(call):
    times = []
    for _ in range(RUNS):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return min(times)


def main():
    build = pathlib.Path(os.environ.get("TOLVA_BUILD_DIR", "build/release"))
    with QxsimProcess(build / "sim" / "qxsim") as server:
        daq = tolva.core.qxDAQServer(server.host, server.binmsg, 6)
        module = daq.precompensationAdvisor()
        try:
            module.set("wave/input/length", POINTS)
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
            flip = [0.01, 0.02]

            def recompute():
                flip.reverse()
                module.set("exponentials/0/amplitude", flip[0])
                module.getDouble("latency/value")  # waits until the set and its recomputation are done

            module_time = best_of(recompute)
        finally:
            module.clear()
    x = np.zeros(POINTS)
    x[97:] = 1.0
    taps = np.concatenate([coefficients[:8], np.repeat(coefficients[8:], 2)])
    numpy_time = best_of(lambda: numpy_reference(x, taps))
    print(f"{POINTS} points, all stages: module (forward and backward) {module_time:.3f} s, "
          f"numpy forward reference {numpy_time:.3f} s, ratio {module_time / numpy_time:.2f}", flush=True)


if __name__ == "__main__":
    main()
