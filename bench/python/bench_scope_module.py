"""The scope module end to end, beside numpy.fft of the same records in the same run.

The simulated data server sends scope shots of two channels of L int16 samples (L = 2^14 and 2^16),
one per `trigholdoff`; the scope module, in its spectrum mode (Hann window, no averaging), takes them
from the session, assembles each shot, transforms both channels and keeps the one-sided amplitude
spectra as its records, which Python reads. Per repetition the module runs for a while (timed after
warm-up records), and its own thread's processor time over that while is divided by the records it
made. The reference is numpy on the same records: for each channel the samples scaled to float32 and
weighted by the Hann window, numpy.fft.rfft and the scaled magnitude of the first L/2 bins, timed in
processor time of the Python thread. Both sides are processor time of one thread each, so the other
programs on a shared machine change them little; module and numpy alternate, ten times.
Also printed: the records the module made per second beside the shots the server sent in that time
(from the records' sequence numbers), which shows whether the module kept up with the instrument.
Goal: the module's thread spends at most 1.5 times numpy's processor time on a record (figure: numpy's
time over the module's, >= 0.67). Its record passes through more than numpy's: the session's poll,
which receives and decodes the stream, runs on the module's thread (about a fifth of its time at
2^14), and the shot is assembled, averaged and kept in the history; its transform is FFTW's in
single precision, faster than numpy's in double, which leaves room for those. A pass of its own that
cost as much as the transform (a call or a library function per sample or bin) would take it below.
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
from goals import si  # noqa: E402
from module_bench import dicts_with, summarize, thread_seconds  # noqa: E402
from qxsim_process import QxsimProcess  # noqa: E402

DEVICE = "dev1234"
SCOPE = f"/{DEVICE}/scopes/0/wave"
# Shot lengths and the server's shots per second at each.
CASES = ((1 << 14, 400.0), (1 << 16, 100.0))
REPEATS = 10
WARM_UP_RECORDS = 20
# Seconds of one timed module run.
WINDOW = 1.0
# Seconds a step may wait for records before the benchmark gives up.
DEADLINE = 60.0


def read_until(module, count):
    """Reads the module's records until `count` have come; returns them."""
    found = []
    deadline = time.monotonic() + DEADLINE
    while len(found) < count:
        if time.monotonic() > deadline:
            raise RuntimeError(f"still waiting for {count} scope records, have {len(found)}")
        found += [r for r in dicts_with(module.read(True).get(SCOPE, []), "wave") if r["wave"].size > 0]
        time.sleep(0.005)
    return found


def module_run(module, length):
    """One timed run: (records, processor seconds of the module's thread, wall seconds, shots sent)."""
    read_until(module, 1)
    cpu = thread_seconds("scopeModule")
    started = time.monotonic()
    found = []
    while time.monotonic() - started < WINDOW or not found:
        found += [r for r in dicts_with(module.read(True).get(SCOPE, []), "wave") if r["wave"].size > 0]
        time.sleep(0.005)
    wall = time.monotonic() - started
    cpu = thread_seconds("scopeModule") - cpu
    for record in found:
        if record["wave"].shape != (2, length // 2):
            raise RuntimeError(f"a record of shape {record['wave'].shape}, not (2, {length // 2})")
    sequence = [r["sequencenumber"] for r in found]
    return len(found), cpu, wall, max(sequence) - min(sequence) + 1


def numpy_run(length, count):
    """Processor seconds of numpy's spectra of `count` records like the server's shots."""
    i = np.arange(length)
    shot = np.stack([np.trunc(16000 * np.sin(2 * np.pi * i / period)) for period in (64, 32)]).astype(np.int16)
    window = np.hanning(length).astype(np.float32)
    gain = float(window.mean())
    started = time.thread_time()
    for _ in range(count):
        x = shot.astype(np.float32) * np.float32(1 / 32768) * window
        spectrum = np.abs(np.fft.rfft(x, axis=1)[:, : length // 2]).astype(np.float32) * np.float32(2 / (gain * length))
    seconds = time.thread_time() - started
    assert spectrum.shape == (2, length // 2)
    return seconds


def measure(daq, length, rate):
    daq.setInt(f"/{DEVICE}/scopes/0/length", length)
    daq.setDouble(f"/{DEVICE}/scopes/0/trigholdoff", 1.0 / rate)
    module = daq.scopeModule()
    try:
        module.set("mode", 3)
        module.set("fft/window", 1)
        module.set("averager/weight", 1)
        module.set("historylength", 10000)
        module.subscribe(SCOPE)
        module.execute()
        read_until(module, WARM_UP_RECORDS)
        numpy_run(length, 5)
        times, made_rates, sent_rates = [], [], []
        for _ in range(REPEATS):
            made, cpu, wall, sent = module_run(module, length)
            times.append((cpu / made, numpy_run(length, made) / made))
            made_rates.append(made / wall)
            sent_rates.append(sent / wall)
    finally:
        module.clear()
    summarize(f"scope module end to end, 2 x 2^{length.bit_length() - 1} samples", "record", times,
              f"records made {si(statistics.median(made_rates), '/s')} of "
              f"{si(statistics.median(sent_rates), 'shots/s')} sent (medians); ")


def main():
    build = pathlib.Path(os.environ.get("TOLVA_BUILD_DIR", "build/release"))
    server = QxsimProcess(build / "sim" / "qxsim")
    daq = tolva.core.qxDAQServer(server.host, server.binmsg, 6)
    try:
        daq.setInt(f"/{DEVICE}/scopes/0/channel", 3)
        daq.setInt(f"/{DEVICE}/scopes/0/enable", 1)
        for length, rate in CASES:
            measure(daq, length, rate)
        daq.setInt(f"/{DEVICE}/scopes/0/enable", 0)
    finally:
        daq.disconnect()
        server.stop()


if __name__ == "__main__":
    main()
