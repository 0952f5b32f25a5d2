"""Zoom FFT: high-resolution spectra of demodulator samples around the demodulation frequency.

    qxsim --signal dev1234/demods/0:beat:freq=-156.25 --signal dev1234/demods/1:beat:freq=156.25 ...
    python3 examples/zoom_fft.py [HOST] [PORT]

Demodulator 0 carries a beat 156.25 Hz below its demodulation frequency, demodulator 1 one 156.25 Hz above
(x + iy = 1 mV * exp(±i 2 pi 156.25 t)). At 1000 samples/s and 2^8 points ("bit" 8) a spectrum has bins
3.90625 Hz wide, and each beat falls on a bin: -40 and +40. The grid of a spectrum is the frequency offset
from the demodulation frequency, so that the sign tells which side a signal lies on. Exits 1 unless each
spectrum peaks on its beat's side and bin with an amplitude near 1 mV.
"""

import sys
import time

import numpy as np

import tolva.core

BEATS = {"/dev1234/demods/0/sample": -156.25, "/dev1234/demods/1/sample": 156.25}


def full_spectra(value):
    """The complete spectra among what read() gave for one node: chunks, each a list of spectrum dicts."""
    if isinstance(value, dict):
        return [value] if value.get("flags", 0) & 8 else []
    return [s for v in value for s in full_spectra(v)]


def spectrum(daq, path):
    """The first complete spectrum of one demodulator's samples. A zoom FFT module works on one node."""
    zoom = daq.zoomFFT()
    try:
        for name, value in (("device", "dev1234"), ("bit", 8), ("mode", 0), ("overlap", 0.0), ("loopcount", 1)):
            zoom.set(name, value)
        zoom.subscribe(path)
        zoom.execute()
        deadline = time.monotonic() + 60
        while True:
            found = full_spectra(zoom.read(True).get(path, []))
            if found:
                return found[0]
            if time.monotonic() > deadline:
                sys.exit(f"{path}: still waiting for a full spectrum after 60 s")
            time.sleep(0.05)
    finally:
        zoom.clear()


def main(host="127.0.0.1", port="8004"):
    daq = tolva.core.qxDAQServer(host, int(port), 6)
    for path, beat in BEATS.items():
        demod = path[: -len("/sample")]
        daq.setInt(f"{demod}/enable", 1)
        daq.setDouble(f"{demod}/rate", 1000.0)
        found = spectrum(daq, path)
        grid, r = np.asarray(found["grid"]), np.asarray(found["r"])
        peak = int(np.argmax(r))
        print(f"{path}: {grid.size} bins of {grid[1] - grid[0]:.5f} Hz, peak {r[peak] * 1e3:.3f} mV "
              f"at {grid[peak]:+.2f} Hz (beat at {beat:+.2f} Hz)")
        if grid[peak] != beat or abs(r[peak] - 1e-3) > 2e-4:
            sys.exit(f"{path}: the peak is not the beat's")


if __name__ == "__main__":
    main(*sys.argv[1:3])
