"""PID advice: the PID advisor models the lock-in's PID loop, proposes gains for a target bandwidth and
writes them to the instrument.

    qxsim ...                                   (the default lock-in has PIDs)
    python3 examples/pid_advice.py [HOST] [PORT]

The advisor reads PID 0's settings, optimises P and I for a first-order low-pass DUT, reports the
bandwidth of the closed loop, and with "todevice" writes the gains to /dev1234/pids/0. Exits 1 when
the gains on the instrument are not the advised ones, or when the published Bode curve is not 3 dB
down at the reported bandwidth.
"""

import sys
import time

import numpy as np

import tolva.core

DEVICE = "dev1234"


def wait_for(condition, what, seconds=60):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            sys.exit(f"still waiting for {what} after {seconds} s")
        time.sleep(0.02)


def main(host="127.0.0.1", port="8004"):
    daq = tolva.core.qxDAQServer(host, int(port), 6)
    module = daq.pidAdvisor()
    try:
        module.set("device", DEVICE)
        module.set("index", 0)
        module.set("dut/source", "low_pass_1st_order")
        module.set("pid/targetbw", 10e3)
        module.set("calculate", 1)
        module.execute()
        wait_for(lambda: module.getInt("calculate") == 0, "the advice")
        gains = {k: module.getDouble(f"pid/{k}") for k in "pid"}
        bw = module.getDouble("bw")
        # {path: [chunk: [wave: {"grid", "x", "y"}]]}, the newest wave last.
        (bode,) = module.get("bode", flat=True).values()
        while isinstance(bode, list):
            bode = bode[-1]
        module.set("todevice", 1)
        wait_for(lambda: all(daq.getDouble(f"/{DEVICE}/pids/0/{k}") == v for k, v in gains.items()),
                 "the gains on the instrument")
    finally:
        module.clear()

    response = np.abs(np.asarray(bode["x"]) + 1j * np.asarray(bode["y"]))
    at_bw = np.interp(np.log(bw), np.log(np.asarray(bode["grid"])), response)
    print(f"P = {gains['p']:.6g}, I = {gains['i']:.6g}, D = {gains['d']:.6g}; PID bandwidth {bw:.1f} Hz "
          f"(|H| = {at_bw:.4f} there); written to /{DEVICE}/pids/0")
    if not bw > 0 or abs(at_bw - 1 / np.sqrt(2)) > 1e-2:
        sys.exit("the closed loop is not 3 dB down at the reported bandwidth")


if __name__ == "__main__":
    main(*sys.argv[1:3])
