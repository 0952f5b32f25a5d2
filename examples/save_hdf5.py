"""Saving a module's results to HDF5, and reading the file back with h5py.

    qxsim --response dev1234 ...
    python3 examples/save_hdf5.py [HOST] [PORT]

A short sweep of the simulated resonance is saved ("save/fileformat" "hdf5", "save/save" 1: the module
saves in the background and sets "save/save" back to 0 when the file is written), then read: the x and
y of the file are those that read() returns, bit for bit. Exits 1 when they are not.
"""

import pathlib
import shutil
import sys
import tempfile
import time

import h5py
import numpy as np

import tolva.core

DEMOD = "/dev1234/demods/0/sample"


def wait_for(condition, what, seconds=120):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            sys.exit(f"still waiting for {what} after {seconds} s")
        time.sleep(0.05)


def run(daq, folder):
    sweeper = daq.sweep()
    try:
        for name, value in (("device", "dev1234"), ("gridnode", "oscs/0/freq"), ("start", 95e3), ("stop", 105e3),
                            ("samplecount", 5), ("averaging/sample", 10), ("averaging/time", 0.0),
                            ("averaging/tc", 0.0), ("save/directory", str(folder)), ("save/filename", "resonance"),
                            ("save/fileformat", "hdf5")):
            sweeper.set(name, value)
        sweeper.subscribe(DEMOD)
        sweeper.execute()
        wait_for(sweeper.finished, "the sweep")
        sweeper.set("save/save", 1)  # saves what the module holds now, before read() takes it
        wait_for(lambda: sweeper.getInt("save/save") == 0, "the file")
        ((wave,),) = sweeper.read(True)[DEMOD]
    finally:
        sweeper.clear()

    # One folder per save (save/filename and a count), one file per recording, a group per node path.
    (path,) = folder.rglob("*.h5")
    with h5py.File(path, "r") as f:
        group = f["000/dev1234/demods/0/sample"]
        saved = {field: group[field][()] for field in ("grid", "x", "y")}
        names = sorted(group)
    print(f"{path.relative_to(folder)}: {len(names)} datasets in 000{DEMOD}; x = {saved['x']}")
    for field, values in saved.items():
        if not np.array_equal(values, wave[field]):
            sys.exit(f"the file's {field} is not what read() returned: {values} vs {wave[field]}")


def main(host="127.0.0.1", port="8004"):
    daq = tolva.core.qxDAQServer(host, int(port), 6)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="save_hdf5_"))
    try:
        run(daq, folder)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main(*sys.argv[1:3])
