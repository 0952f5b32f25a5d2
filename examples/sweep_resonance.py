"""A frequency sweep of the simulated resonance, and a fit of its centre frequency f0 and quality factor Q.

    qxsim --response dev1234 ...                        (the resonance: f0 100 kHz, Q 10, 0.01 V)
    python3 examples/sweep_resonance.py [HOST] [PORT]

The sweeper steps oscillator 0 from 90 to 110 kHz and records demodulator 0 at each point. The
resonance H(f) = A / (1 + iQ(f/f0 - f0/f)) has 1/H = 1/A + i(Q/(A f0)) f - i(Q f0/A) / f, which is
linear in 1, f and 1/f: a least-squares fit with numpy gives A, f0 and Q. Exits 1 when they are not
the simulator's.
"""

import sys
import time

import numpy as np

import tolva.core

F0, Q, AMPLITUDE = 100e3, 10.0, 0.01  # qxsim's resonance unless --response names others
DEMOD = "/dev1234/demods/0/sample"


def main(host="127.0.0.1", port="8004"):
    daq = tolva.core.qxDAQServer(host, int(port), 6)
    sweeper = daq.sweep()
    try:
        for name, value in (("device", "dev1234"), ("gridnode", "oscs/0/freq"), ("start", 90e3), ("stop", 110e3),
                            ("samplecount", 21), ("averaging/sample", 20), ("averaging/time", 0.0),
                            ("averaging/tc", 0.0), ("settling/inaccuracy", 1e-6)):
            sweeper.set(name, value)
        sweeper.subscribe(DEMOD)
        sweeper.execute()
        deadline = time.monotonic() + 120
        while not sweeper.finished():
            if time.monotonic() > deadline:
                sys.exit("the sweep did not finish within 120 s")
            time.sleep(0.1)
        # {path: [one list of waves per loop]}: one loop of one wave here.
        ((wave,),) = sweeper.read(True)[DEMOD]
    finally:
        sweeper.clear()

    f = wave["grid"]
    inverse = 1.0 / (wave["x"] + 1j * wave["y"])
    amplitude = 1.0 / inverse.real.mean()
    (a, b), *_ = np.linalg.lstsq(np.column_stack([f, 1.0 / f]), inverse.imag, rcond=None)
    f0 = np.sqrt(-b / a)
    q = a * amplitude * f0
    print(f"f0 = {f0:.3f} Hz, Q = {q:.5f}, amplitude = {amplitude:.7f} V ({len(f)} points)")
    if abs(f0 - F0) > 1e-4 * F0 or abs(q - Q) > 1e-4 * Q or abs(amplitude - AMPLITUDE) > 1e-4 * AMPLITUDE:
        sys.exit(f"expected f0 = {F0} Hz, Q = {Q}, amplitude = {AMPLITUDE} V")


if __name__ == "__main__":
    main(*sys.argv[1:3])
