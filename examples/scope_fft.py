"""A scope record and its spectrum, from the scope module's FFT mode.

    qxsim ...                                   (the default lock-in's scope)
    python3 examples/scope_fft.py [HOST] [PORT]

qxsim's scope channel 1 carries a sine of 64 samples per period at 0.49 of full scale. The scope module
turns each shot of 4096 samples into its amplitude spectrum; the peak lies at the sine's frequency,
the sample rate / 64. Exits 1 when it does not, or when the peak's height is not the sine's amplitude.
"""

import sys
import time

import numpy as np

import tolva.core

LENGTH, PERIOD, AMPLITUDE = 4096, 64, 16000 / 32768  # the simulated scope's channel 1
SCOPE = "/dev1234/scopes/0/wave"


def scope_records(value):
    """The scope records of a read: {path: [chunk: [record: {"wave": channels x points, ...}]]}."""
    if isinstance(value, dict):
        return [value] if "wave" in value else [r for v in value.values() for r in scope_records(v)]
    if isinstance(value, list):
        return [r for v in value for r in scope_records(v)]
    return []


def main(host="127.0.0.1", port="8004"):
    daq = tolva.core.qxDAQServer(host, int(port), 6)
    daq.setInt("/dev1234/scopes/0/length", LENGTH)
    daq.setInt("/dev1234/scopes/0/channel", 1)
    daq.setDouble("/dev1234/scopes/0/trigholdoff", 0.05)
    daq.setInt("/dev1234/scopes/0/enable", 1)
    module = daq.scopeModule()
    try:
        module.set("mode", "fft")
        module.set("fft/window", "rectangular")
        module.set("averager/weight", 1)  # each record is one shot, not an average
        module.subscribe(SCOPE)
        module.execute()
        deadline = time.monotonic() + 60
        records = []
        while not records:
            if time.monotonic() > deadline:
                sys.exit("no scope record within 60 s")
            time.sleep(0.05)
            records = [r for r in scope_records(module.read(True).get(SCOPE, [])) if r["wave"].size > 0]
    finally:
        module.clear()
        daq.setInt("/dev1234/scopes/0/enable", 0)

    record = records[0]
    spectrum = np.asarray(record["wave"])[0]
    rate = 1.0 / record["dt"]  # the scope's sample rate
    line = rate / LENGTH  # frequency step of the spectrum
    peak = int(np.argmax(spectrum))
    print(f"peak at {peak * line:.1f} Hz (line {peak} of {spectrum.size}, {line:.3f} Hz apart), "
          f"height {spectrum[peak]:.5f} of full scale")
    if peak != LENGTH // PERIOD or abs(spectrum[peak] - AMPLITUDE) > 1 / 32768:
        sys.exit(f"expected the peak at {rate / PERIOD:.1f} Hz, {AMPLITUDE:.5f} high")


if __name__ == "__main__":
    main(*sys.argv[1:3])
