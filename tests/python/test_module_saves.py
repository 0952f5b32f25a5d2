"""Saves of the data acquisition, sweeper, scope, recorder and zoom FFT modules through tolva.core against qxsim:
a save asked for just before a clear is written by the clear, a save after a read writes what the read returned,
a save of a running module writes what it held and keeps it, two saves in a row are both written, a save with
nothing to save says so, and a save that cannot be written is raised by the module's next call and shown in
"save/status". Python's csv and h5py read the files."""

import csv
import math
import subprocess
import sys

import h5py
import numpy as np
import pytest

from polling import wait_for
from test_recorder_module import saved_samples, samples_of

SIGNAL = "dev1234/demods/0:square:period=0.1,duty=0.3,high=1e-3,low=-1e-3,trigbits=4"
STREAM = "/dev1234/demods/0/sample"
SCOPE = "/dev1234/scopes/0/wave"
KINDS = ["daq", "sweeper", "scope", "recorder"]
FORMATS = {"csv": 1, "hdf5": 4}


# The arguments of this file's qxsim, the `sim` fixture of conftest.py.
QXSIM_ARGUMENTS = ("--signal", SIGNAL)


@pytest.fixture
def daq(core, sim):
    server = core.qxDAQServer(sim.host, sim.binmsg, 6)
    server.setDouble(STREAM[:-len("/sample")] + "/rate", 2000.0)
    server.setInt("/dev1234/scopes/0/length", 4096)
    server.setInt("/dev1234/scopes/0/channel", 3)
    server.setDouble("/dev1234/scopes/0/trigholdoff", 0.05)
    server.setInt("/dev1234/scopes/0/enable", 1)
    yield server
    server.setInt("/dev1234/scopes/0/enable", 0)
    server.disconnect()


def make(daq, kind):
    """A module of `kind`, set up to measure a little of the simulated signal once executed."""
    if kind == "daq":
        module = daq.dataAcquisitionModule()
        settings = (("device", "dev1234"), ("triggernode", STREAM + ".x"), ("type", 1), ("level", 0.0),
                    ("holdoff/time", 0.0), ("grid/cols", 100), ("duration", 0.05), ("delay", -0.01), ("count", 1))
        subscription = STREAM + ".x"
    elif kind == "sweeper":
        module = daq.sweep()
        settings = (("device", "dev1234"), ("gridnode", "oscs/0/freq"), ("start", 90e3), ("stop", 110e3),
                    ("samplecount", 3), ("averaging/sample", 5), ("averaging/time", 0.0), ("averaging/tc", 0.0))
        subscription = STREAM
    elif kind == "zoomfft":
        module = daq.zoomFFT()
        settings = (("device", "dev1234"), ("bit", 8), ("mode", 0), ("overlap", 0.0), ("loopcount", 1))
        subscription = STREAM
    elif kind == "scope":
        module = daq.scopeModule()
        settings = ()
        subscription = SCOPE
    else:
        module = daq.record()
        settings = (("device", "dev1234"), ("0/triggernode", STREAM + ".x"), ("0/level", 0.0),
                    ("0/holdoff/time", 0.0), ("0/duration", 0.05), ("0/delay", -0.01), ("0/count", 1))
        subscription = STREAM
    for name, value in settings:
        module.set(name, value)
    module.subscribe(subscription)
    return module


def measured(daq, kind):
    """A module of `kind` that has measured and finished, its data not yet read."""
    module = make(daq, kind)
    module.execute()
    if kind == "scope":
        # The scope goes on until it is told to finish: it is, once a record has come.
        wait_for(lambda: module.getInt("records") >= 1, "a scope record")
        module.finish()
    wait_for(module.finished, f"the {kind} module to finish")
    return module


# The columns a saved CSV file's header names as text; every other cell is a number.
TEXT_COLUMNS = {"fieldname", "history_name", "grid_mode", "grid_operation", "grid_direction"}


def csv_columns(path):
    """The numbers of a CSV file as Python's csv reads them, by the column the header names: an unnamed cell
    belongs to the named column before it (the samples of a scope wave follow "wave"), and under "fieldname"
    to the field the row names (the signals of a sweep). A cell that is no number and not in a text column
    fails."""
    with open(path, newline="") as handle:
        rows = list(csv.reader(handle, delimiter=";"))
    names = rows[0]
    columns = {}
    for number, row in enumerate(rows[1:], 2):
        name = None
        for index, cell in enumerate(row):
            if index < len(names) and names[index]:
                name = names[index]
            elif name == "fieldname":
                # The values of the field the row names.
                column = row[names.index("fieldname")]
                columns.setdefault(column, []).append(float(cell))
                continue
            if name in TEXT_COLUMNS:
                continue
            try:
                columns.setdefault(name, []).append(float(cell))
            except ValueError:
                raise AssertionError(f"{path.name}, line {number}: {cell!r} under {name!r} is no number") from None
    return columns


def saved_values(folder):
    """The numbers of the data files in `folder` (recursively), as Python's csv and h5py read them."""
    values = []
    for path in sorted(folder.rglob("*.csv")):
        for column in csv_columns(path).values():
            values.extend(column)
    for path in sorted(folder.rglob("*.h5")):
        with h5py.File(path, "r") as f:
            def visit(_, item):
                if isinstance(item, h5py.Dataset) and item.dtype.kind in "fiuc" and item.size > 0:
                    values.extend(np.asarray(item[()], dtype=complex).real.ravel().tolist())
            f.visititems(visit)
    return values


# The node of a kind's read, and the fields compared with its saved files with how many values each holds at least
# (of the zoom FFT: one spectrum).
READ_FIELDS = {
    "daq": (STREAM + ".x", {"timestamp": 100, "value": 100}),
    "sweeper": (STREAM, {"grid": 3, "x": 3, "y": 3, "frequency": 3, "count": 3}),
    "scope": (SCOPE, {"timestamp": 1, "dt": 1, "wave": 4096}),
    "recorder": (STREAM, {"timestamp": 50, "x": 50, "y": 50, "phase": 50}),
    "zoomfft": (STREAM, {"filter": 255, "grid": 255, "r": 255, "x": 255, "y": 255}),
}


def read_fields(node):
    """The fields of a node of a read, each the values of its chunks and waves in order."""
    fields = {}

    def visit(item):
        if isinstance(item, list):
            for element in item:
                visit(element)
        elif isinstance(item, dict):
            for name, value in item.items():
                if name != "header" and not isinstance(value, (dict, str)):
                    fields.setdefault(name, []).extend(np.ravel(value).tolist())
    visit(node)
    return fields


def saved_fields(folder, path, fmt):
    """The fields of the node `path` saved in `folder` as Python's csv or h5py read them, each the values of its
    chunks in order. An HDF5 file holds a group for each chunk ("000", "001", ...), and in it a dataset for each
    field under the node's path; the headers (compound data) are left out."""
    fields = {}
    if fmt == "csv":
        stem = path.strip("/").replace("/", "_").replace(".", "_")
        files = sorted(folder.rglob(f"{stem}_[0-9]*.csv"))
        assert files, f"no {stem} file in {sorted(folder.rglob('*'))}"
        for file in files:
            for name, column in csv_columns(file).items():
                fields.setdefault(name, []).extend(column)
        return fields
    files = sorted(folder.rglob("*.h5"))
    assert files, f"no HDF5 file in {sorted(folder.rglob('*'))}"
    for file in files:
        with h5py.File(file, "r") as f:
            for chunk in sorted(f):
                node = f[chunk].get(path.strip("/"))
                assert isinstance(node, h5py.Group), f"{file.name}: no {path} in chunk {chunk}"
                for name, item in node.items():
                    if isinstance(item, h5py.Dataset) and item.dtype.fields is None:
                        fields.setdefault(name, []).extend(np.ravel(item[()]).tolist())
    return fields


def assert_saved_as_read(folder, kind, read, fmt="csv", running=False):
    """The files of the kind's node in `folder` hold what `read` returned for it, value by value (CSV keeps six
    significant digits of most numbers). Of a module that went on `running`, the read came after the save and
    holds at least what was saved: the saved values are the first of the read's. A spectrum of the zoom FFT goes
    on changing until it is whole, so of it only the first is compared: the one whole when the save came."""
    path, least = READ_FIELDS[kind]
    saved = saved_fields(folder, path, fmt)
    expected = read_fields(read[path])
    for name, count in least.items():
        got, want = saved.get(name, []), expected.get(name, [])
        if running:
            assert count <= len(got) <= len(want), (name, count, len(got), len(want))
            if kind == "zoomfft":
                got = got[:count]
            want = want[:len(got)]
        else:
            assert len(want) >= count, (name, len(want))
            assert len(got) == len(want), (name, len(got), len(want))
        for i, (g, w) in enumerate(zip(got, want)):
            assert math.isclose(g, w, rel_tol=1e-5) or (math.isnan(g) and math.isnan(w)), (name, i, g, w)


def wait_saved(module):
    wait_for(lambda: module.getInt("save/save") == 0, "save/save back at 0")


@pytest.mark.parametrize("fmt", FORMATS)
@pytest.mark.parametrize("kind", KINDS)
def test_a_save_asked_for_before_a_clear_is_written_by_it(daq, tmp_path, kind, fmt):
    module = measured(daq, kind)
    module.set("save/directory", str(tmp_path))
    module.set("save/fileformat", FORMATS[fmt])
    # A save after a read writes what the read returned.
    read = module.read(True)
    module.save("run")
    module.clear()
    assert [p.name for p in tmp_path.iterdir()] == ["run_000"]
    assert_saved_as_read(tmp_path / "run_000", kind, read, fmt)


@pytest.mark.parametrize("kind", KINDS)
def test_a_save_after_a_read_writes_what_the_read_returned(daq, tmp_path, kind):
    module = measured(daq, kind)
    try:
        module.set("save/directory", str(tmp_path))
        module.set("save/fileformat", 1)
        read = module.read(True)
        module.save("after")
        wait_saved(module)
        assert_saved_as_read(tmp_path / "after_000", kind, read)
        assert module.getString("save/status") == ""
    finally:
        module.clear()


def test_a_recorder_save_after_a_read_holds_the_frames_read(daq, tmp_path):
    module = measured(daq, "recorder")
    try:
        module.set("save/directory", str(tmp_path))
        module.set("save/fileformat", 1)
        frames = module.read(True)[STREAM]
        module.save("after")
        wait_saved(module)
        assert saved_samples(tmp_path) == samples_of(frames)
    finally:
        module.clear()


@pytest.mark.parametrize("kind", KINDS)
def test_a_save_with_nothing_to_save_says_so(daq, tmp_path, kind):
    module = make(daq, kind)
    try:
        module.set("save/directory", str(tmp_path / "base"))
        module.save("none")
        wait_saved(module)
        assert module.getString("save/status") == "nothing to save"
        assert not (tmp_path / "base").exists()
    finally:
        module.clear()


@pytest.mark.parametrize("kind", KINDS)
def test_a_save_that_cannot_be_written_is_raised_and_the_module_goes_on(core, daq, tmp_path, kind):
    module = measured(daq, kind)
    try:
        module.set("save/directory", str(tmp_path))
        module.set("save/fileformat", 1)
        # The save folder's name would pass the 255 bytes a file name may have.
        module.save("n" * 300)
        with pytest.raises(core.errors.CoreError, match="^Error saving 'n{300}': .*File name too long"):
            wait_saved(module)
            # The failure may come after the wait's last call.
            module.getInt("save/save")
        # The status shows the failure once the save is over.
        wait_saved(module)
        status = module.getString("save/status")
        assert status.startswith("Error saving 'n") and "File name too long" in status, status
        assert list(tmp_path.iterdir()) == []
        read = module.read(True)
        module.save("good")
        wait_saved(module)
        assert module.getString("save/status") == ""
        assert_saved_as_read(tmp_path / "good_000", kind, read)
    finally:
        module.clear()


def running(daq, kind, folder):
    """A module of `kind` that saves CSV files to `folder`, goes on measuring and holds results not yet read."""
    module = make(daq, kind)
    # Before the execute: a new save folder restarts a running module.
    module.set("save/directory", str(folder))
    module.set("save/fileformat", 1)
    if kind == "daq":
        module.set("count", 1000)
        module.execute()
        wait_for(lambda: module.progress()[0] >= 2 / 1000, "two grids")
    else:
        module.set("loopcount", 1000)
        module.execute()
        # The progress is that of the spectrum under way: a full spectrum is there once it reached 1.
        wait_for(lambda: module.progress()[0] >= 1.0, "a spectrum")
    assert not module.finished()
    return module


@pytest.mark.parametrize("kind", ["daq", "zoomfft"])
def test_a_save_of_a_running_module_writes_what_it_held_and_keeps_it(daq, tmp_path, kind):
    module = running(daq, kind, tmp_path)
    try:
        module.save("running")
        wait_saved(module)
        assert module.getString("save/status") == ""
        # The save kept what the module held: the read that follows returns it, and what came since.
        assert_saved_as_read(tmp_path / "running_000", kind, module.read(True), running=True)
    finally:
        module.finish()
        module.clear()


@pytest.mark.parametrize("kind", KINDS + ["zoomfft"])
def test_two_saves_in_a_row_are_both_written(daq, tmp_path, kind):
    module = measured(daq, kind)
    try:
        module.set("save/directory", str(tmp_path))
        module.set("save/fileformat", 1)
        module.save("first")
        module.save("second")
        wait_saved(module)
        assert module.getString("save/filename") == "second"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["first_000", "second_000"]
        first = saved_values(tmp_path / "first_000")
        assert first and np.array_equal(saved_values(tmp_path / "second_000"), first, equal_nan=True)
    finally:
        module.clear()


FULL_DISK_SCRIPT = """
import sys, time
import tolva.core as core

host, port, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
daq = core.qxDAQServer(host, port, 6)
daq.setDouble("/dev1234/demods/0/rate", 2000.0)
module = daq.dataAcquisitionModule()
for key, value in (("device", "dev1234"), ("triggernode", "/dev1234/demods/0/sample.x"), ("type", 1),
                   ("level", 0.0), ("holdoff/time", 0.0), ("grid/cols", 2000), ("grid/rows", 10),
                   ("duration", 0.05), ("delay", -0.01), ("count", 1), ("save/directory", folder),
                   ("save/fileformat", 4)):
    module.set(key, value)
module.subscribe("/dev1234/demods/0/sample.x")
module.execute()
deadline = time.monotonic() + 120
while not module.finished():
    assert time.monotonic() < deadline, "the acquisition did not finish"
    time.sleep(0.02)
module.save("full")
while True:
    try:
        if module.getInt("save/save") == 0:
            break
    except core.errors.CoreError as error:
        print("raised:", error)
    assert time.monotonic() < deadline, "the save did not end"
    time.sleep(0.02)
print("status:", module.getString("save/status"))
"""


def test_a_script_ends_cleanly_after_an_hdf5_save_failed_on_a_full_disk(sim, tmp_path):
    # The save folder is a 256-KiB file system of a private mount namespace; 2000 x 10 values do not fit.
    folder = tmp_path / "small"
    folder.mkdir()
    mount = 'mount -t tmpfs -o size=256k tolva-full "$0" && exec "$@"'
    command = ["unshare", "-m", "--propagation", "private", "sh", "-c", mount, str(folder),
               sys.executable, "-c", FULL_DISK_SCRIPT, sim.host, str(sim.binmsg), str(folder)]
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mount namespace can be made here: {probe.stderr.decode(errors='replace')}")
    result = subprocess.run(command, capture_output=True, text=True, timeout=300)
    output = result.stdout + result.stderr
    assert result.returncode == 0, output[-3000:]
    assert "Sanitizer" not in output and "runtime error" not in output, output[-3000:]
    # The save failed, and said so.
    assert "No space left on device" in output, output[-3000:]
    # What the failed save cut is gone from the folder (a namespace of its own: empty from here).
    assert list(folder.iterdir()) == []
