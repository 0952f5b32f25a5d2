"""A user compensation of an impedance analyzer: the impedance module measures a short on the analyzer's
front end and stores the compensation on the instrument.

    qxsim --device dev7000:JVIA --impedance dev7000:short:r=0.02 ...
    python3 examples/impedance_compensation.py [HOST] [PORT]

The simulated analyzer has a short of 20 mOhm on its front end. The module measures with a sweeper of its own,
so the instrument is prepared first: the impedance unit's demodulators (0 and 2) enabled and streaming, and a
drive amplitude on signal output 0. Mode 1 is a compensation of one step, the short (step 0): "calibrate" 1
starts the step, and the module sets it back to 0 when the step is done; "status" then has bit 0 set, and
"message" tells what was measured. "todevice" 1 writes the compensation to the instrument (back to 0 when
done). Exits 1 unless the short was measured as 20 mOhm and the instrument holds a valid compensation.
"""

import re
import sys
import time

import tolva.core

DEVICE = "dev7000"
SHORT = 0.02


def wait_reset(module, request, seconds=120):
    """Waits until the module sets `request` back to 0, and returns its message."""
    deadline = time.monotonic() + seconds
    while module.getInt(request) != 0:
        if time.monotonic() > deadline:
            sys.exit(f"{request} still set after {seconds} s: {module.getString('message')}")
        time.sleep(0.05)
    return module.getString("message")


def main(host="127.0.0.1", port="8004"):
    daq = tolva.core.qxDAQServer(host, int(port), 6)
    daq.setDouble(f"/{DEVICE}/imps/0/demod/rate", 1000.0)
    for demod in (0, 2):  # the current and the voltage demodulator of the impedance unit
        daq.setInt(f"/{DEVICE}/demods/{demod}/enable", 1)
        daq.setDouble(f"/{DEVICE}/demods/{demod}/rate", 1000.0)
    daq.setDouble(f"/{DEVICE}/sigouts/0/amplitudes/0", 0.5)

    module = daq.impedanceModule()
    try:
        module.set("device", DEVICE)
        module.execute()
        for name, value in (("mode", 1), ("freq/start", 1000.0), ("freq/stop", 10000.0), ("freq/samplecount", 5)):
            module.set(name, value)
        module.set("step", 0)
        module.set("calibrate", 1)
        measured = wait_reset(module, "calibrate")
        status = module.getInt("status")
        module.set("todevice", 1)
        transferred = wait_reset(module, "todevice")
    finally:
        module.clear()
    valid = daq.getInt(f"/{DEVICE}/system/impedance/calib/user/valid")

    print(transferred.strip())  # the module's messages so far, one a line
    print(f"status {status}; /{DEVICE}/system/impedance/calib/user/valid = {valid}")
    if "Calibration step SHORT successfully finished." not in measured or status & 1 == 0:
        sys.exit("the short was not measured")
    # "Measurement Rs = 20.00 m&#8486;, ...": the text writes Ohm as an HTML entity, after an SI prefix.
    prefixes = {"": 1.0, "u": 1e-6, "m": 1e-3, "k": 1e3, "M": 1e6}
    values = [float(v) * prefixes[p] for v, p in re.findall(r"Rs = ([-0-9.eE+]+) ([umkM]?)&#8486;", measured)]
    if not values or any(abs(v - SHORT) > 1e-3 for v in values):
        sys.exit(f"the short measured {values}, not {SHORT} Ohm")
    if "Transfer to device succeeded." not in transferred or valid != 1:
        sys.exit("the compensation is not on the instrument")


if __name__ == "__main__":
    main(*sys.argv[1:3])
