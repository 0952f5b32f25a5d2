"""Recording frames around trigger events: the recorder cuts frames of a demodulator's samples around both
edges of a square signal.

    qxsim --signal dev1234/demods/0:square:period=0.1,duty=0.3 ...
    python3 examples/record_edges.py [HOST] [PORT]

The simulated demodulator's x is 1 mV for 30 ms of every 100 ms and -1 mV otherwise. The recorder triggers on
x crossing 0 in either direction ("0/edge" "both") and records 20 ms around each edge, from 5 ms before it
("0/delay" -0.005). Exits 1 unless the frames alternate rising and falling edges, 30 ms and 70 ms apart, each
frame at one level before its edge and at the other after it.
"""

import sys
import time

import numpy as np

import tolva.core

STREAM = "/dev1234/demods/0/sample"
FRAMES = 6
DELAY = -0.005


def wait_for(condition, what, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            sys.exit(f"still waiting for {what} after {seconds} s")
        time.sleep(0.05)


def main(host="127.0.0.1", port="8004"):
    daq = tolva.core.qxDAQServer(host, int(port), 6)
    daq.setDouble("/dev1234/demods/0/rate", 2000.0)
    timebase = daq.getDouble("/dev1234/system/properties/timebase")  # seconds per timestamp tick
    recorder = daq.record()
    try:
        for name, value in (("device", "dev1234"), ("0/triggernode", STREAM + ".x"), ("0/type", "edge"),
                            ("0/edge", "both"), ("0/level", 0.0), ("0/holdoff/time", 0.0), ("0/duration", 0.02),
                            ("0/delay", DELAY), ("0/count", FRAMES)):
            recorder.set(name, value)
        recorder.subscribe(STREAM)
        recorder.execute()
        wait_for(recorder.finished, f"{FRAMES} frames")
        frames = recorder.read(True)[STREAM]  # one dict per frame: "timestamp", "x", ..., "header"
    finally:
        recorder.clear()

    if len(frames) != FRAMES:
        sys.exit(f"{len(frames)} frames, expected {FRAMES}")
    margin = round(0.001 / timebase)
    edges, kinds = [], []
    for frame in frames:
        t = np.asarray(frame["timestamp"], dtype=np.int64)
        x = np.asarray(frame["x"])
        # A frame starts "0/delay" before its trigger.
        edge = int(frame["header"]["createdtimestamp"]) - round(DELAY / timebase)
        before, after = x[t < edge - margin], x[t > edge + margin]
        if before.size == 0 or after.size == 0 or np.ptp(before) or np.ptp(after) or before[0] == after[0]:
            sys.exit(f"the frame at {edge} is not one level before its edge and the other after it")
        edges.append(edge)
        kinds.append("rising" if after[0] > before[0] else "falling")
    gaps = np.diff(edges) * timebase
    print(f"{len(frames)} frames: {', '.join(kinds)}; edges {', '.join(f'{g * 1e3:.1f}' for g in gaps)} ms apart")
    if any(a == b for a, b in zip(kinds, kinds[1:])):
        sys.exit("the edges do not alternate")
    expected = [0.03 if kind == "rising" else 0.07 for kind in kinds[:-1]]
    if not np.allclose(gaps, expected, atol=2 / 2000.0):
        sys.exit(f"the edges are not 30 ms and 70 ms apart: {gaps}")


if __name__ == "__main__":
    main(*sys.argv[1:3])
