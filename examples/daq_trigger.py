"""A triggered acquisition on a square signal with the data acquisition module.

    qxsim --signal dev1234/demods/0:square:period=0.1,duty=0.3 ...
    python3 examples/daq_trigger.py [HOST] [PORT]

Demodulator 0 carries a square wave: x is 1 mV for 30 ms of every 100 ms, -1 mV otherwise. An edge
trigger on x (level 0, rising) cuts five rows of 100 samples, from 10 ms before each rising edge: each
row is low for its first 20 samples, high for the next 60 and low again for the last 20. Exits 1 when a row
is not.
"""

import sys
import time

import numpy as np

import tolva.core

PERIOD, DUTY, HIGH, LOW = 0.1, 0.3, 1e-3, -1e-3  # the --signal above
RATE, COLS, DELAY, COUNT = 2000.0, 100, -0.01, 5
STREAM = "/dev1234/demods/0/sample"


def main(host="127.0.0.1", port="8004"):
    daq = tolva.core.qxDAQServer(host, int(port), 6)
    daq.setDouble("/dev1234/demods/0/rate", RATE)  # one sample per column
    module = daq.dataAcquisitionModule()
    try:
        for name, value in (("triggernode", STREAM + ".x"), ("type", "edge"), ("edge", "rising"), ("level", 0.0),
                            ("holdoff/time", 0.0), ("grid/mode", "exact"), ("grid/cols", COLS),
                            ("duration", COLS / RATE), ("delay", DELAY), ("count", COUNT)):
            module.set(name, value)
        module.subscribe(STREAM + ".x")
        module.execute()
        deadline = time.monotonic() + 60
        while not module.finished():
            if time.monotonic() > deadline:
                sys.exit("the acquisition did not finish within 60 s")
            time.sleep(0.05)
        # {path: [one dict per grid, with "value" (rows x cols), "timestamp" and "header"]}
        grids = module.read(True)[STREAM + ".x"]
    finally:
        module.clear()

    columns = np.arange(COLS) / RATE + DELAY  # time of each column relative to its trigger
    expected = np.where((columns >= 0) & (columns < DUTY * PERIOD), HIGH, LOW)
    # The first high sample of each row: the edge lies at column 20, its sample may fall either side.
    edges = [int(np.argmax(np.asarray(g["value"]).reshape(-1) > 0)) for g in grids]
    print(f"{len(grids)} triggers, rows of {COLS} samples from {DELAY * 1e3:.0f} ms to "
          f"{(COLS / RATE + DELAY) * 1e3:.0f} ms; the first high sample of each row at column {edges}")
    if len(grids) != COUNT or any(e not in (20, 21) for e in edges):
        sys.exit(f"expected {COUNT} triggers with their edges at column 20")
    for grid in grids:
        row = np.asarray(grid["value"]).reshape(-1)
        # The samples next to an edge may fall either side of it.
        settled = ~np.isin(np.arange(COLS), [19, 20, 79, 80])
        if row.shape != (COLS,) or not np.allclose(row[settled], expected[settled], atol=1e-9):
            sys.exit(f"a row is not the square wave: {row}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
