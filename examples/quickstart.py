"""Quick start: connect to a data server, set a demodulator's rate and read it back, then stream
its samples until some have arrived and print how many and their mean x.

    python3 examples/quickstart.py [host] [port] [--device dev1234]
"""

import argparse
import time

import numpy

import tolva.core


def first_device(daq):
    connected = daq.getString("/qx/devices/connected")
    devices = [d.strip().lower() for d in connected.split(",") if d.strip()]
    if not devices:
        raise SystemExit("The data server has no connected device.")
    return devices[0]


def samples_x(sample):
    """The x of a poll's samples: a dict of arrays when the demodulator sends them one by one, a list of
    records (each its "vector" of x and y) when it sends records (the RHV and WRN families)."""
    if isinstance(sample, dict):
        return sample["x"]
    return numpy.concatenate([record["vector"]["x"] for record in sample])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("host", nargs="?", default="127.0.0.1")
    parser.add_argument("port", nargs="?", type=int, default=8004)
    parser.add_argument("--device", help="device serial (default: the first connected device)")
    args = parser.parse_args()

    daq = tolva.core.qxDAQServer(args.host, args.port, 6)
    device = args.device or first_device(daq)

    rate_path = f"/{device}/demods/0/rate"
    daq.setDouble(rate_path, 1000.0)
    print(f"{rate_path} = {daq.getDouble(rate_path)} samples/s")
    daq.setInt(f"/{device}/demods/0/enable", 1)

    sample_path = f"/{device}/demods/0/sample"
    daq.subscribe(sample_path)
    # The first samples take a moment to come: poll half a second at a time until some have.
    sample = None
    deadline = time.monotonic() + 10
    while not sample and time.monotonic() < deadline:
        sample = daq.poll(0.5, 500, flat=True).get(sample_path)
    daq.unsubscribe(sample_path)

    if not sample:
        raise SystemExit(f"No samples of {sample_path} arrived in 10 s.")
    x = samples_x(sample)
    print(f"{x.size} samples, mean x = {x.mean():.6g}")


if __name__ == "__main__":
    main()
