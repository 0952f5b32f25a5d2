"""Saving module results in every file format, each read back with a reader that is not tolva's.

    qxsim --response dev1234 ...
    python3 examples/save_formats.py [HOST] [PORT]

A sweep of the simulated resonance (5 points, 95 to 105 kHz) is saved as MAT, CSV and HDF5, and a grid of the
data acquisition module (2 rows of 8 samples) as an SXM scan image: "save/fileformat", then
"save/save" 1; the module writes in the background and sets "save/save" back to 0 when the files are
written. Each save makes a folder named by "save/filename" and a count, below "save/directory". The files
are read with libmatio (the C library, through ctypes), Python's csv, h5py and numpy for the SXM images.
ZView text is a format of impedance data: the demodulator sweep saved as ZView writes no file, and the save
says why in "save/status" and through the module's next call. Exits 1 unless every file holds what read()
returned (CSV to its six digits) and the ZView save was refused.
"""

import csv
import ctypes
import ctypes.util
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


def save(module, folder, fileformat):
    """Saves what the module holds in `fileformat`, into folder/<fileformat>_000; returns that folder."""
    module.set("save/directory", str(folder))
    module.set("save/filename", fileformat)
    module.set("save/fileformat", fileformat)
    module.set("save/save", 1)
    wait_for(lambda: module.getInt("save/save") == 0, f"the {fileformat} file")
    return folder / f"{fileformat}_000"


def refused(module, folder, fileformat):
    """Saves in a format that takes none of what the module holds; returns "save/status" once it is over."""
    try:
        save(module, folder, fileformat)
    except tolva.core.errors.CoreError as error:
        print(f"{fileformat}: {error}")
    # The failure may have come before the save was over.
    wait_for(lambda: module.getInt("save/save") == 0, f"the end of the {fileformat} save")
    return module.getString("save/status")


def sweep(daq, folder):
    """A short sweep saved in three formats and refused in ZView; returns its wave, the save folders and the
    ZView save's status."""
    sweeper = daq.sweep()
    try:
        for name, value in (("device", "dev1234"), ("gridnode", "oscs/0/freq"), ("start", 95e3), ("stop", 105e3),
                            ("samplecount", 5), ("averaging/sample", 10), ("averaging/time", 0.0),
                            ("averaging/tc", 0.0)):
            sweeper.set(name, value)
        sweeper.subscribe(DEMOD)
        sweeper.execute()
        wait_for(sweeper.finished, "the sweep")
        saved = {f: save(sweeper, folder, f) for f in ("mat", "csv", "hdf5")}  # before read() takes it
        zview = refused(sweeper, folder, "zview")
        ((wave,),) = sweeper.read(True)[DEMOD]
    finally:
        sweeper.clear()
    return wave, saved, zview


def grid(daq, folder):
    """Two rows of 8 samples of x without a trigger, saved as SXM; returns the grid's values and the folder."""
    daq.setDouble("/dev1234/demods/0/rate", 1000.0)
    module = daq.dataAcquisitionModule()
    try:
        for name, value in (("device", "dev1234"), ("type", "continuous"), ("grid/mode", "exact"),
                            ("grid/rows", 2), ("grid/cols", 8), ("duration", 0.008), ("count", 1)):
            module.set(name, value)
        module.subscribe(DEMOD + ".x")
        module.execute()
        wait_for(module.finished, "the grid")
        saved = save(module, folder, "sxm")
        (chunk,) = module.read(True)[DEMOD + ".x"]
    finally:
        module.clear()
    return np.asarray(chunk["value"]), saved


class MatVar(ctypes.Structure):
    """matvar_t of <matio.h>, up to its data."""
    _fields_ = [("nbytes", ctypes.c_size_t), ("rank", ctypes.c_int), ("data_type", ctypes.c_int),
                ("data_size", ctypes.c_int), ("class_type", ctypes.c_int), ("isComplex", ctypes.c_int),
                ("isGlobal", ctypes.c_int), ("isLogical", ctypes.c_int), ("dims", ctypes.POINTER(ctypes.c_size_t)),
                ("name", ctypes.c_char_p), ("data", ctypes.c_void_p)]


def read_mat(path, field):
    """dev1234.demods(1).sample{1}.<field> of a MAT file, through libmatio."""
    matio = ctypes.CDLL(ctypes.util.find_library("matio") or "libmatio.so.11")
    matio.Mat_Open.restype = ctypes.c_void_p
    matio.Mat_Open.argtypes = [ctypes.c_char_p, ctypes.c_int]
    matio.Mat_VarRead.restype = ctypes.POINTER(MatVar)
    matio.Mat_VarRead.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    matio.Mat_VarGetStructFieldByName.restype = ctypes.POINTER(MatVar)
    matio.Mat_VarGetStructFieldByName.argtypes = [ctypes.POINTER(MatVar), ctypes.c_char_p, ctypes.c_size_t]
    matio.Mat_VarGetCell.restype = ctypes.POINTER(MatVar)
    matio.Mat_VarGetCell.argtypes = [ctypes.POINTER(MatVar), ctypes.c_int]
    matio.Mat_VarFree.argtypes = [ctypes.POINTER(MatVar)]
    matio.Mat_Close.argtypes = [ctypes.c_void_p]
    mat = matio.Mat_Open(str(path).encode(), 0)  # MAT_ACC_RDONLY
    if not mat:
        sys.exit(f"libmatio cannot open {path}")
    top = matio.Mat_VarRead(mat, b"dev1234")
    try:
        var = matio.Mat_VarGetStructFieldByName(top, b"demods", 0)
        var = matio.Mat_VarGetStructFieldByName(var, b"sample", 0)
        var = matio.Mat_VarGetCell(var, 0)  # one cell per chunk: the sweep's one loop
        var = matio.Mat_VarGetStructFieldByName(var, field.encode(), 0)
        if not var:
            sys.exit(f"{path} has no field {field}")
        v = var.contents
        count = int(np.prod([v.dims[i] for i in range(v.rank)]))
        return np.ctypeslib.as_array(ctypes.cast(v.data, ctypes.POINTER(ctypes.c_double)), (count,)).copy()
    finally:
        matio.Mat_VarFree(top)
        matio.Mat_Close(mat)


def read_csv(folder, field):
    """The values of `field` in the CSV file of the demodulator: a row per signal of a chunk ("chunk", "timestamp",
    "size", "fieldname", then the values, with six significant digits); the header is in a file of its own."""
    (path,) = folder.glob("dev1234_demods_0_sample_0*.csv")
    with open(path, newline="") as handle:
        rows = list(csv.reader(handle, delimiter=";"))
    (row,) = [r for r in rows[1:] if r[3] == field]
    return np.array([float(v) for v in row[4:]])


def read_sxm(folder, rows, cols):
    """The first (forward) image of an SXM file: big-endian floats after the header's end, 0x1A 0x04."""
    (path,) = folder.glob("*.sxm")
    data = path.read_bytes()
    start = data.index(b"\x1a\x04") + 2
    return np.frombuffer(data, dtype=">f4", count=rows * cols, offset=start).reshape(rows, cols)


def main(host="127.0.0.1", port="8004"):
    daq = tolva.core.qxDAQServer(host, int(port), 6)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="save_formats_"))
    try:
        wave, saved, zview_status = sweep(daq, folder)
        values, sxm_folder = grid(daq, folder)
        x = np.asarray(wave["x"])
        with h5py.File(next(saved["hdf5"].glob("*.h5")), "r") as f:
            h5_x = f["000/dev1234/demods/0/sample/x"][()]
        zview_refused = zview_status.endswith(
            "Nothing to save as ZView: the format takes impedance samples and impedance sweeps."
        ) and not (folder / "zview_000").exists()
        checks = {
            "MAT (libmatio)": np.array_equal(read_mat(next(saved["mat"].glob("*.mat")), "x"), x),
            "CSV (csv)": np.allclose(read_csv(saved["csv"], "x"), x, rtol=1e-5, atol=0),  # six digits
            "HDF5 (h5py)": np.array_equal(h5_x, x),
            "SXM (numpy)": np.allclose(read_sxm(sxm_folder, *values.shape), values, rtol=1e-6, atol=0),
        }
    finally:
        shutil.rmtree(folder)
    for name, good in checks.items():
        print(f"{name}: {'the same as read()' if good else 'DIFFERENT'}")
    print(f"ZView: {'refused, no file written' if zview_refused else 'NOT REFUSED'}")
    if not all(checks.values()):
        sys.exit("a file does not hold what read() returned")
    if not zview_refused:
        sys.exit("the ZView save of a demodulator sweep was not refused")


if __name__ == "__main__":
    main(*sys.argv[1:3])
