"""The recorder module through tolva.core against qxsim, on a demodulator that carries a square pulse train:
0.1 s period, high (1e-3) for 30 % of it, low (-1e-3) otherwise. The binary front delivers demodulator samples;
the lock-in is on a Cap'n Proto kernel of its own, through which the orchestrator front delivers them as
demodulator records. The RF lock-in dev12000 sends its demodulator's samples as records on the binary front as
well. The recorder records such records as the samples they hold; its trigger does not take them."""

import csv
import math
import re
import time

import numpy as np
import pytest

from conftest import serving
from polling import DEADLINE, poll_until

SIGNAL = "dev1234/demods/0:square:period=0.1,duty=0.3,high=1e-3,low=-1e-3,trigbits=4"
STREAM = "/dev1234/demods/0/sample"


# The arguments of this file's qxsim, the `sim` fixture of conftest.py.
QXSIM_ARGUMENTS = ("--device", "dev1234:VTRLI:capnp", "--signal", SIGNAL, "--device", "dev12000:RHVLI",
                   "--response", "dev12000:noise=1e-4")
# Per front, a demodulator whose samples come as records, and its device.
RECORDS = {"binmsg": ("/dev12000/demods/0/sample", "dev12000"), "orchestrator": (STREAM, "dev1234")}


def connect(core, sim, front):
    server = core.qxDAQServer(sim.host, getattr(sim, front), 6)
    server.setDouble(STREAM[:-len("/sample")] + "/rate", 2000.0)
    return server


@pytest.fixture
def daq(core, sim):
    server = connect(core, sim, "binmsg")
    yield server
    server.disconnect()


@pytest.fixture
def module(daq):
    module = daq.record()
    yield module
    module.clear()


def record_edges(module, count):
    """Records `count` frames around the rising edges of x, until the module has finished."""
    for key, value in (("device", "dev1234"), ("0/triggernode", STREAM + ".x"), ("0/level", 0.0),
                       ("0/holdoff/time", 0.0), ("0/duration", 0.05), ("0/delay", -0.01), ("0/count", count)):
        module.set(key, value)
    module.subscribe(STREAM)
    module.execute()
    deadline = time.monotonic() + 60
    while not module.finished() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert module.finished()


def test_frames_around_rising_edges_and_refused_values(core, daq, module):
    assert module.getDouble("buffersize") == 1.0
    record_edges(module, 3)
    assert module.progress()[0] == 1.0
    frames = module.read(True)[STREAM]
    assert len(frames) == 3
    timebase = daq.getDouble("/dev1234/system/properties/timebase")
    for frame in frames:
        ts = np.asarray(frame["timestamp"], dtype=np.int64)
        x = np.asarray(frame["x"])
        # The frame starts 0.01 s before its rising edge.
        edge = int(frame["header"]["createdtimestamp"]) + round(0.01 / timebase)
        before = ts < edge - round(0.001 / timebase)
        after = (ts > edge + round(0.001 / timebase)) & (ts < edge + round(0.029 / timebase))
        assert before.sum() >= 18 and after.sum() >= 55
        np.testing.assert_array_equal(x[before], -1e-3)
        np.testing.assert_array_equal(x[after], 1e-3)

    with pytest.raises(core.errors.CoreError, match="must be a finite number"):
        module.set("0/duration", float("nan"))
        module.getInt("0/type")
    assert module.getDouble("0/duration") == 0.05
    with pytest.raises(core.errors.CoreError, match="must be an absolute path"):
        module.set("0/triggernode", "demods/0/sample.x")
        module.getInt("0/type")


# The trigger's values it cannot search with, refused at the set with the reason (which names the parameter as
# the trigger's); the value set before stays.
@pytest.mark.parametrize("key, before, value, name", [
    ("0/bandwidth", 10.0, math.nan, "0/bandwidth"), ("0/bandwidth", 10.0, math.inf, "0/bandwidth"),
    ("0/hysteresis", 0.1, math.nan, "0/hysteresis"), ("0/pulse/min", 0.01, -math.inf, "0/pulse/min"),
    ("0/pulse/max", 0.02, math.nan, "0/pulse/max"),
    ("0/level", 0.5, math.nan, "trigger/0/level"), ("0/delay", -0.002, math.nan, "trigger/0/delay"),
    ("0/duration", 0.02, math.nan, "trigger/0/duration"), ("buffersize", 2.0, math.nan, "trigger/buffersize"),
    ("0/holdoff/time", 0.1, math.nan, "trigger/0/holdoff/time"),
])
def test_values_the_trigger_cannot_search_with_are_refused_and_the_old_value_stays(core, module, key, before, value,
                                                                                    name):
    module.set(key, before)
    text = f"The parameter '{name}' must be a finite number."
    # The set itself fails: a set that returned would have said the value was taken.
    with pytest.raises(core.errors.CoreError, match="^" + re.escape(text) + "$"):
        module.set(key, value)
    assert module.getDouble(key) == before


def test_save_on_read_writes_the_frames_read(module, tmp_path):
    record_edges(module, 2)
    module.set("save/directory", str(tmp_path))
    module.set("save/fileformat", 1)
    module.set("save/saveonread", 1)
    frames = module.read(True)[STREAM]
    assert len(frames) == 2
    deadline = time.monotonic() + 60
    while module.getInt("save/save") != 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert module.getInt("save/save") == 0
    # Python's csv reads back what the read returned: every sample of both frames, in order.
    assert saved_samples(tmp_path) == samples_of(frames)


def saved_samples(folder):
    """The (timestamp, x) pairs of the CSV files in `folder` (recursively), as Python's csv reads them."""
    saved = []
    for path in sorted(folder.rglob("*.csv")):
        with open(path, newline="") as handle:
            rows = list(csv.reader(handle, delimiter=";"))
        if not rows or "x" not in rows[0] or "timestamp" not in rows[0]:
            continue
        t, x = rows[0].index("timestamp"), rows[0].index("x")
        saved += [(int(row[t]), float(row[x])) for row in rows[1:] if row]
    return saved


def samples_of(frames):
    """The (timestamp, x) pairs of the frames of a read, in order."""
    return [(int(t), float(v)) for frame in frames for t, v in zip(frame["timestamp"], frame["x"])]


def test_clear_history_and_the_creator_with_duration_and_flags(daq, module):
    record_edges(module, 2)
    module.set("clearhistory", 1)
    # The module thread clears the history on its next pass and then writes 0 back.
    deadline = time.monotonic() + 60
    while module.getInt("clearhistory") != 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert module.getInt("clearhistory") == 0
    assert len(module.read(True).get(STREAM, [])) == 0

    with pytest.warns(DeprecationWarning):
        old = daq.record(2.5, 100, 3)
    try:
        assert old.getDouble("buffersize") == 2.5
        assert old.getInt("flags") == 3
    finally:
        old.clear()


@pytest.fixture(params=sorted(RECORDS))
def records(request, core, sim):
    """On either front: a session subscribed to a demodulator whose samples come as records, the recorder made
    through it, the demodulator's path and its device."""
    path, device = RECORDS[request.param]
    server = core.qxDAQServer(sim.host, getattr(sim, request.param), 6)
    server.subscribe(path)
    module = server.record()
    yield server, module, path, device
    module.clear()
    server.unsubscribe("*")
    server.disconnect()


def test_demodulator_records_on_the_trigger_path_are_refused(core, records):
    server, module, path, device = records
    for key, value in (("device", device), ("0/triggernode", path + ".x"), ("0/level", 0.0), ("0/count", 1)):
        module.set(key, value)
    module.subscribe(path)
    module.execute()
    # The error names where the events came from and what they were.
    deadline = time.monotonic() + DEADLINE
    with pytest.raises(core.errors.CoreError,
                       match=f"^Unknown event type\\. \\({path} sent value type 72\\)$"):
        while time.monotonic() < deadline:
            module.finished()
            time.sleep(0.05)


def polled_samples(pieces):
    """The samples that a session's polls of one path brought as records: {timestamp: (x, y)}."""
    polled = {}
    for record in pieces:
        p, vector = record["properties"], record["vector"]
        stamps = int(p["timestamp"]) + int(p["dt"]) * np.arange(vector["x"].size, dtype=np.int64)
        polled.update(zip(stamps.tolist(), zip(vector["x"].tolist(), vector["y"].tolist())))
    return polled


def record_while_polling(server, module, path, done, read_as_they_come):
    """Polls the session beside the running recorder until `done(frames)` holds for the frames read so far
    (read on every pass, or once `done` holds); returns those frames and the session's samples, which reach past
    the last frame."""
    frames, pieces = [], []
    deadline = time.monotonic() + DEADLINE
    while not done(frames):
        assert time.monotonic() < deadline, f"{len(frames)} frames came"
        pieces += server.poll(0.05, 100, flat=True).get(path, [])
        if read_as_they_come:
            frames += module.read(True).get(path, [])
    if not read_as_they_come:
        frames = module.read(True)[path]
    newest = max(int(np.ravel(frame["timestamp"])[-1]) for frame in frames)
    polled = polled_samples(pieces)
    while max(polled, default=0) < newest:
        assert time.monotonic() < deadline, "the session's polls did not reach the frames' end"
        polled.update(polled_samples(server.poll(0.05, 100, flat=True).get(path, [])))
    return frames, polled


def assert_the_polled_samples(stamps, x, y, polled):
    """Each (timestamp, x, y) is the polled sample of that timestamp, and no polled sample between them is
    missing; returns how many were compared."""
    stamps = [int(t) for t in np.ravel(stamps)]
    assert stamps == sorted(t for t in polled if stamps[0] <= t <= stamps[-1])
    assert [polled[t] for t in stamps] == list(zip(np.ravel(x).tolist(), np.ravel(y).tolist()))
    return len(stamps)


def test_demodulator_records_on_a_continuous_grid_are_the_samples_the_session_polls(records):
    server, module, path, device = records
    # The samples' spacing (a record of one sample, as a pace the records cannot express comes, tells none).
    dt = int(np.diff(sorted(polled_samples(poll_until(server, path, 10)[path]))).min())
    timebase = server.getDouble(f"/{device}/system/properties/timebase")
    cols, count = 100, 4
    # A column a sample, from the instant on: the duration a little over cols samples, which its ticks a column
    # truncate to dt, and no delay; recording periods that hold such a grid whole.
    duration = (dt + 0.5) * cols * timebase
    for key, value in (("device", device), ("buffersize", max(1.0, 2 * duration)), ("0/type", 0),
                       ("0/grid/mode", 1), ("0/grid/cols", cols), ("0/duration", duration), ("0/delay", 0.0),
                       ("0/count", count), ("endless", 0)):
        module.set(key, value)
    module.subscribe(path)
    module.execute()
    frames, polled = record_while_polling(server, module, path, lambda frames: module.finished(), False)
    grids = [frame for frame in frames if int(frame["header"]["flags"]) & 1]
    assert len(grids) == count
    compared = 0
    for grid in grids:
        assert np.shape(grid["timestamp"]) == (1, cols)
        compared += assert_the_polled_samples(grid["timestamp"], grid["x"], grid["y"], polled)
    assert compared == count * cols


def test_demodulator_records_recorded_continuously_without_a_grid_are_every_sample_the_session_polls(records):
    server, module, path, device = records
    for key, value in (("device", device), ("0/type", 0), ("buffersize", 0.2), ("endless", 1)):
        module.set(key, value)
    module.subscribe(path)
    module.execute()
    frames, polled = record_while_polling(server, module, path,
                                          lambda frames: sum(len(f["timestamp"]) for f in frames) >= 1000, True)
    assert all(int(frame["header"]["flags"]) & 1 for frame in frames)
    join = lambda key: np.concatenate([np.asarray(frame[key]) for frame in frames])
    # The frames follow each other: together they hold every sample from the first on.
    assert assert_the_polled_samples(join("timestamp"), join("x"), join("y"), polled) >= 1000


@pytest.mark.parametrize("grid", [False, True], ids=["frames", "grids"])
def test_what_a_path_that_stopped_holds_is_not_marked_finished(daq, module, grid):
    """A second demodulator stops while the first goes on triggering: each frame (or grid) of the stopped path is
    finished exactly when it holds every sample of its span; the trigger path's all are."""
    other = "/dev1234/demods/1"
    daq.setDouble(other + "/rate", 2000.0)
    daq.setInt(other + "/enable", 1)
    try:
        # Two seconds of triggers: the stop comes well before the last frame, however late the first is counted.
        count = 10 if grid else 20
        # Short recording periods: the first frames are cut (and counted) soon after they come.
        for key, value in (("device", "dev1234"), ("buffersize", 0.2), ("0/triggernode", STREAM + ".x"),
                           ("0/level", 0.0), ("0/holdoff/time", 0.0), ("0/duration", 0.02), ("0/delay", 0.0),
                           ("0/count", count)):
            module.set(key, value)
        if grid:
            for key, value in (("0/grid/mode", 4), ("0/grid/cols", 40), ("0/grid/rows", 2)):
                module.set(key, value)
        module.subscribe(STREAM)
        module.subscribe(other + "/sample")
        module.execute()
        deadline = time.monotonic() + 60
        while module.progress()[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        daq.setInt(other + "/enable", 0)
        while not module.finished() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert module.finished()
        data = module.read(True)
    finally:
        daq.setInt(other + "/enable", 1)
    span = round(0.02 / daq.getDouble("/dev1234/system/properties/timebase"))

    def whole(chunk):
        if grid:
            return not np.isnan(chunk["x"]).any()
        ts = chunk["timestamp"]
        # The sample after the span comes with the frame.
        return len(ts) > 0 and int(ts[-1]) >= int(chunk["header"]["createdtimestamp"]) + span

    def finished(chunk):
        return bool(int(chunk["header"]["flags"]) & 1)

    assert len(data[STREAM]) == count and all(whole(c) and finished(c) for c in data[STREAM])
    stopped = data[other + "/sample"]
    assert len(stopped) == count
    assert [finished(c) for c in stopped] == [whole(c) for c in stopped]
    assert finished(stopped[0]) and not finished(stopped[-1])


# The clock-base table: a module whose device is a VTR (1.8 GHz) records a signal of a second device beside its
# own, of each other clock base (qxsim's /DEV/clockbase) and of its own.
GRID_DEVICE = "dev2001"
BESIDE = {"VTR + KX4": ("dev3001", "KX4LI", "210 MHz"), "VTR + RHV": ("dev12001", "RHVLI", "2 GHz"),
          "VTR + JV": ("dev4001", "JVIA", "60 MHz"), "VTR + VTR": ("dev2002", "VTRLI", None)}
# A linear grid of 100 columns over 0.05 s, two frames (grids of one row), continuously; per module, its
# factory, its settings and how it names a signal of a demodulator.
LINEAR_GRIDS = {
    "recorder": (lambda daq: daq.record(),
                 (("0/type", 0), ("0/grid/mode", 2), ("0/grid/cols", 100), ("0/grid/rows", 1), ("0/duration", 0.05),
                  ("0/count", 2)), lambda device: f"/{device}/demods/0/sample", "x"),
    "DAQ": (lambda daq: daq.dataAcquisitionModule(),
            (("type", 0), ("grid/mode", 2), ("grid/cols", 100), ("grid/rows", 1), ("duration", 0.05), ("count", 2)),
            lambda device: f"/{device}/demods/0/sample.x", "value"),
}


@pytest.fixture(scope="module")
def clock_sim(build_dir):
    devices = [f"{GRID_DEVICE}:VTRLI"] + [f"{serial}:{model}" for serial, model, _ in BESIDE.values()]
    yield from serving(build_dir, [argument for device in devices for argument in ("--device", device)])


@pytest.fixture(scope="module", params=["binmsg", "orchestrator"])
def clock_front(request, clock_sim):
    return clock_sim.host, getattr(clock_sim, request.param)


@pytest.mark.parametrize("kind", sorted(LINEAR_GRIDS))
@pytest.mark.parametrize("pair", sorted(BESIDE))
def test_a_grid_over_devices_of_other_clock_bases_is_refused_and_of_one_is_placed_on_the_grids_times(
        core, clock_front, kind, pair):
    """A signal of a device that ticks at another clock base than the module's device is refused, at subscribe
    once the device is set and at execute when it was subscribed before: the text names both devices and both
    clock bases. Beside a device of the same clock base, every grid flagged finished is whole, and the cells of
    both devices lie at the grid's times, a column spacing apart."""
    make, settings, signal_of, field = LINEAR_GRIDS[kind]
    other, _, clock = BESIDE[pair]
    daq = core.qxDAQServer(*clock_front, 6)
    modules = []
    try:
        module = make(daq)
        modules.append(module)
        for key, value in (("device", GRID_DEVICE),) + settings:
            module.set(key, value)
        module.subscribe(signal_of(GRID_DEVICE))
        refusal = re.escape(f"its device {other} ticks at {clock}, the module's device {GRID_DEVICE} at 1.8 GHz")
        if clock is not None:
            with pytest.raises(core.errors.CoreError, match=refusal):
                module.subscribe(signal_of(other))
            # Subscribed before the device was set: the start is refused, and the module stays finished.
            late = make(daq)
            modules.append(late)
            for key, value in settings:
                late.set(key, value)
            late.subscribe(signal_of(GRID_DEVICE))
            late.subscribe(signal_of(other))
            late.set("device", GRID_DEVICE)
            with pytest.raises(core.errors.CoreError, match=refusal):
                late.execute()
            assert late.finished()
            if kind == "recorder":
                # The recorder's trigger instants come in the ticks of its trigger path's device.
                triggered = make(daq)
                modules.append(triggered)
                for key, value in (("device", GRID_DEVICE), ("0/type", 1),
                                   ("0/triggernode", f"/{other}/demods/0/sample.x")):
                    triggered.set(key, value)
                triggered.subscribe(signal_of(GRID_DEVICE))
                with pytest.raises(core.errors.CoreError, match=refusal):
                    triggered.execute()
            return
        module.subscribe(signal_of(other))
        module.execute()
        deadline = time.monotonic() + DEADLINE
        while not module.finished():
            assert time.monotonic() < deadline, module.progress()[0]
            time.sleep(0.05)
        result = module.read(True)
    finally:
        for module in modules:
            module.clear()
        daq.disconnect()
    timebase = 1 / 1.8e9
    col_ticks = int(0.05 / 100 / timebase)
    own, beside = (result[signal_of(device)] for device in (GRID_DEVICE, other))
    assert len(own) == len(beside) >= 2
    for mine, theirs in zip(own, beside):
        stamps = np.asarray(mine["timestamp"], dtype=np.int64).reshape(-1)
        np.testing.assert_array_equal(np.asarray(theirs["timestamp"], dtype=np.int64).reshape(-1), stamps)
        np.testing.assert_array_equal(np.diff(stamps), col_ticks)
        for grid in (mine, theirs):
            whole = bool(np.isfinite(np.asarray(grid[field], dtype=float)).all())
            assert whole or not int(np.ravel(grid["header"]["flags"])[0]) & 1
    assert sum(int(np.ravel(grid["header"]["flags"])[0]) & 1 for grid in own) >= 2


def newest_of(piece):
    """The newest sample time of one poll piece: a sample dict, or a record (sample k at its timestamp + k * dt)."""
    if "vector" in piece:
        p = piece["properties"]
        return int(p["timestamp"]) + int(p["dt"]) * (piece["vector"]["x"].size - 1)
    return int(piece["timestamp"][-1])


@pytest.mark.parametrize("grid", [False, True], ids=["without a grid", "on a grid"])
@pytest.mark.parametrize("front", ["binmsg", "orchestrator"])
def test_a_finish_hands_out_the_recording_up_to_the_finish(core, sim, front, grid):
    """An endless continuous recording, finished once the session's own poll has 2 s of its samples: read()
    holds its samples up to the finish (the last recording period as well), one sample step apart."""
    server = connect(core, sim, front)
    module = server.record()
    try:
        settings = (("device", "dev1234"), ("0/type", 0), ("endless", 1))
        if grid:
            settings += (("0/grid/mode", 4), ("0/grid/cols", 100), ("0/duration", 0.05))
        for key, value in settings:
            module.set(key, value)
        server.subscribe(STREAM)
        module.subscribe(STREAM)
        module.execute()
        server.poll(0.01, 10, flat=True)
        pieces = poll_until(server, STREAM, min_samples=4000)[STREAM]
        at_finish = max(newest_of(piece) for piece in pieces)
        module.finish()
        frames = module.read(True)[STREAM]
    finally:
        module.clear()
        server.unsubscribe("*")
        server.disconnect()
    stamps = np.concatenate([np.ravel(frame["timestamp"]) for frame in frames]).astype(np.int64)
    x = np.concatenate([np.ravel(frame["x"]) for frame in frames]).astype(float)
    stamps = stamps[np.isfinite(x)]
    step = round(1.8e9 / 2000.0)
    np.testing.assert_array_equal(np.diff(np.unique(stamps)), step)
    # Up to the finish: the module's poll trails the test's by a fraction of a second at most.
    assert stamps[-1] >= at_finish - 0.5 * 1.8e9, (at_finish - stamps[-1]) / 1.8e9
