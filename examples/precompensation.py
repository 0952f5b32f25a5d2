"""The precompensation advisor: the filters an AWG output can apply to a signal before it leaves, modelled on
a step, and the inverse that precompensates a distortion of the line behind the output.

    qxsim --device dev8000:TQAWG8 ...
    python3 examples/precompensation.py [HOST] [PORT]

The advisor reads the AWG's sample clock (2.4 GHz on the simulated TQAWG8) and models a bounce: a reflection
that adds the signal again, 12 samples (5 ns) later and scaled by -0.25. "wave/output/forwardwave" is the
step as the line distorts it, "wave/output/backwardwave" the step precompensated so that the line gives the
step back. The advisor computes its waves as its parameters are set: a get() after a set() reads the waves of
the new values, so there is nothing to wait for. Exits 1 unless the waves are the step with its echo (numpy)
and the precompensated step that the echo turns back into the step.
"""

import sys
import time

import numpy as np

import tolva.core

DEVICE = "dev8000"
DELAY = 12  # samples


def advisor_wave(module, name):
    """A wave of the advisor as (grid, x) arrays: get() gives {path: [chunk: wave]}, the newest last."""
    (value,) = module.get(f"wave/output/{name}", flat=True).values()
    while isinstance(value, list):
        value = value[-1]
    return np.asarray(value["grid"]), np.asarray(value["x"])


def main(host="127.0.0.1", port="8004"):
    daq = tolva.core.qxDAQServer(host, int(port), 6)
    clock = daq.getDouble(f"/{DEVICE}/system/clocks/sampleclock/freq")
    module = daq.precompensationAdvisor()
    try:
        module.set("device", DEVICE)
        module.execute()
        # The module takes the device's sample clock on its thread.
        deadline = time.monotonic() + 60
        while module.getDouble("samplingfreq") != clock:
            if time.monotonic() > deadline:
                sys.exit(f"the advisor did not take the sample clock {clock} Hz")
            time.sleep(0.02)
        module.set("wave/input/source", "step")
        module.set("bounces/0/delay", DELAY / clock)
        module.set("bounces/0/amplitude", -0.25)
        module.set("bounces/0/enable", 1)
        grid, step = advisor_wave(module, "initialwave")
        _, forward = advisor_wave(module, "forwardwave")
        _, backward = advisor_wave(module, "backwardwave")
    finally:
        module.clear()

    echo = np.concatenate([np.zeros(DELAY), step[:-DELAY]])
    line = backward.copy()  # what the line makes of the precompensated step
    line[DELAY:] += -0.25 * backward[:-DELAY]
    print(f"{step.size} samples of {(grid[1] - grid[0]) * 1e12:.1f} ps (sample clock {clock / 1e9} GHz); "
          f"the step's echo {DELAY} samples later; precompensated, the line gives the step within "
          f"{np.max(np.abs(line - step)):.1g}")
    if not np.allclose(np.diff(grid), 1 / clock, rtol=1e-9):
        sys.exit("the time axis is not the device's sample clock")
    if not np.array_equal(forward, step - 0.25 * echo) or not np.allclose(line, step, atol=1e-12):
        sys.exit("the waves are not those of the bounce")


if __name__ == "__main__":
    main(*sys.argv[1:3])
