"""The quantum analyzer module: result vectors of a quantum analyzer, shifted, rotated and scaled in the
complex plane as they come.

    qxsim --device dev8000:VTRQA ...
    python3 examples/quantum_analyzer.py [HOST] [PORT]

The simulated VTRQA streams a vector written to a result node to its subscribers, as the instrument streams
its results. The module subscribes to result 0 and turns each value v into (v + shift) rotated by "rotation"
degrees, then scales its real and imaginary parts ("scalingi", "scalingq"). The module runs until it is
cleared: read() gives what came since the last read. Exits 1 unless a vector written comes out as numpy
computes it.
"""

import sys
import time

import numpy as np

import tolva.core

RESULT = "/dev8000/qas/0/result/data/0/wave"
SHIFT, ROTATION, SCALE_Q = 1.0, 90.0, 2.0


def vectors(value):
    """The vectors of what read() gave for one node, whatever nesting of chunks holds them."""
    if isinstance(value, dict):
        return [np.asarray(value["vector"])] if "vector" in value else []
    return [v for item in value for v in vectors(item)]


def main(host="127.0.0.1", port="8004"):
    daq = tolva.core.qxDAQServer(host, int(port), 6)
    values = np.array([1 + 0j, 0 + 1j, -1 - 1j, 0.5 - 0.25j])
    qa = daq.quantumAnalyzerModule()
    try:
        qa.set("shifti", SHIFT)
        qa.set("rotation", ROTATION)
        qa.set("scalingq", SCALE_Q)
        qa.subscribe(RESULT)
        qa.execute()
        got = None
        deadline = time.monotonic() + 60
        while got is None:
            if time.monotonic() > deadline:
                sys.exit("no vector reached the module within 60 s")
            # The module subscribes on its thread, some time after execute(): write until a vector comes out.
            daq.setVector(RESULT, values)
            time.sleep(0.05)
            found = [v for v in vectors(qa.read(True).get(RESULT, [])) if v.size == values.size]
            if found:
                got = found[-1]
    finally:
        qa.clear()

    turned = (values + SHIFT) * np.exp(1j * np.radians(ROTATION))
    expected = turned.real + 1j * SCALE_Q * turned.imag
    print(f"written {values}\nread    {np.round(got, 12)}")
    if not np.allclose(got, expected, atol=1e-12):
        sys.exit(f"expected {expected}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
