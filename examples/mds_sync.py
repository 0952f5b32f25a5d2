"""Two instruments synchronised by the multi-device synchronisation module.

    qxsim --device dev8001:TQAWG8 --device dev8002:TQAWG8 --mds-firmware dev8001,dev8002 \\
          --mds-cable-ring dev8001,dev8002 ...
    python3 examples/mds_sync.py [HOST] [PORT] [DEVICE,DEVICE,...]

The module finds the order of the instruments on their trigger cables, measures the delays, starts
their clocks together and then monitors them ("status" 2). The instruments are dev8001 and dev8002
unless named (two VTR lock-ins, say, or two JV impedance analyzers, each pair run with --mds-firmware
naming them). Exits 1 when the synchronisation does not end in monitoring or the instruments' clocks differ.
"""

import sys
import time

import tolva.core

def main(host="127.0.0.1", port="8004", devices="dev8001,dev8002"):
    devices = devices.split(",")
    daq = tolva.core.qxDAQServer(host, int(port), 6)
    module = daq.multiDeviceSyncModule()
    try:
        module.set("group", 0)
        module.set("devices", ",".join(devices))
        module.execute()
        module.set("start", 1)
        deadline = time.monotonic() + 120
        while module.getInt("status") not in (-1, 2):
            if time.monotonic() > deadline:
                sys.exit("the synchronisation did not end within 120 s")
            time.sleep(0.05)
        status, message = module.getInt("status"), module.getString("message")
        times = [daq.getInt(f"/{d}/status/time") for d in devices]
        module.set("start", 0)
    finally:
        module.clear()
    print(f"status {status}: {message}; device times {times}")
    if status != 2 or len(set(times)) != 1:
        sys.exit("the instruments are not synchronised")


if __name__ == "__main__":
    main(*sys.argv[1:4])
