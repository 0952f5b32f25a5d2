"""Continuous acquisition over two demodulators, one of which reaches the client late (the server holds it
back), through tolva.core against qxsim over both fronts: no row is lost while its samples can still come (the
late stream's grids hold what the session's own poll got of it), and past the lag the modules guide names as
the bound, rows come with NaN where that stream's samples are missing, their grids are not flagged finished,
and read() warns once."""

import time
import warnings

import numpy as np
import pytest

from conftest import serving
from polling import DEADLINE, pieces_of, sample_count
from qxsim_process import QxsimProcess
# The fronts and a server on each at RATE, on this file's simulator.
from test_daq_module import daq  # noqa: F401

DEVICE = "dev1234"
LEAD = "/dev1234/demods/0/sample"
LATE = "/dev1234/demods/1/sample"
CLOCKBASE = 1.8e9
RATE = 2000.0
# The most a subscribed stream may lag the others and still have its rows waited for (docs/modules.md).
LAG_BOUND = 5.0
FINISHED = 0x1
ROWS, COLUMNS, DURATION = 10, 100, 0.05
BEYOND = LAG_BOUND + 0.5


# Lags inside the bound, from a fraction of a buffer to most of the bound, and one beyond it.
@pytest.fixture(scope="module", params=[0.2, 0.5, 2.0, 4.5, BEYOND],
                ids=["0.2 s", "0.5 s", "2.0 s", "4.5 s", "beyond the bound"])
def sim(request, build_dir):
    server = QxsimProcess(build_dir / "sim" / "qxsim", "--signal", "dev1234/demods/1:beat:freq=7.0",
                          "--hold-back", f"dev1234/demods/1/sample:{int(request.param * CLOCKBASE)}")
    server.lag = request.param
    yield server
    assert server.stop() == 0, server.log()


def grids(result, path):
    """(header, timestamps, values) of every grid under `path` of a read, as (rows, cols) arrays. A stream
    that came late has no grid before it came: its node holds empty chunks there."""
    out = []
    for chunk in result.get(path) or []:
        if "header" not in chunk:
            assert chunk["value"].size == 0
            continue
        header = chunk["header"]
        shape = (int(header["gridrows"]), int(header["gridcols"]))
        out.append((header, np.asarray(chunk["timestamp"], dtype=np.uint64).reshape(shape),
                    np.asarray(chunk["value"], dtype=float).reshape(shape)))
    return out


def polled_samples(pieces):
    """(timestamps, x) of what the session's polls brought of a demodulator: sample dicts, or records (sample k
    of a record taken at its timestamp + k * dt)."""
    stamps, xs = [], []
    for piece in pieces:
        if "vector" in piece:
            x = np.asarray(piece["vector"]["x"], dtype=float)
            p = piece["properties"]
            stamps.append(int(p["timestamp"]) + int(p["dt"]) * np.arange(x.size, dtype=np.int64))
            xs.append(x)
        else:
            stamps.append(np.asarray(piece["timestamp"], dtype=np.uint64).astype(np.int64))
            xs.append(np.asarray(piece["x"], dtype=float))
    if not stamps:
        return np.zeros(0, dtype=np.int64), np.zeros(0)
    return np.concatenate(stamps), np.concatenate(xs)


def test_continuous_rows_wait_for_a_late_stream_up_to_the_bound(daq, front, sim):
    # Grids of 0.5 s: beyond the bound, until the late stream has come, and a second after.
    count = 3 if sim.lag < LAG_BOUND else int((sim.lag + 3.0) / (ROWS * DURATION)) + 1
    demod = LATE[:-len("/sample")]
    daq.setDouble(demod + "/rate", RATE)
    daq.setInt(demod + "/enable", 1)
    daq.subscribe(LATE)
    module = daq.dataAcquisitionModule()
    polled = []
    try:
        for key, value in (("device", DEVICE), ("type", 0), ("grid/mode", 4), ("grid/cols", COLUMNS),
                           ("duration", DURATION), ("grid/rows", ROWS), ("count", count)):
            module.set(key, value)
        module.subscribe(LEAD + ".x")
        module.subscribe(LATE + ".x")
        module.execute()
        deadline = time.monotonic() + DEADLINE
        # The session's own poll of the late stream, beside the module, brings it whole. (Beyond the bound, the
        # module says at finished() that the late stream sends nothing while it has not come.)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            while not module.finished():
                assert time.monotonic() < deadline, module.progress()[0]
                polled += pieces_of(daq.poll(0.05, 100, flat=True).get(LATE, []))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = module.read(True)
            again = module.read(True)
        warned = [str(w.message) for w in caught if w.category is RuntimeWarning]
        # The poll goes on until it has what the module recorded of the late stream.
        late = grids(result, LATE + ".x")
        recorded = max((int(s.max()) for _, s, _ in late), default=0)
        while late and (sample_count(polled) == 0 or polled_samples(polled)[0].max() < recorded):
            assert time.monotonic() < deadline, "the session's poll did not get what the module recorded"
            polled += pieces_of(daq.poll(0.05, 100, flat=True).get(LATE, []))
    finally:
        module.clear()
        daq.unsubscribe(LATE)
        daq.setInt(demod + "/enable", 0)
    assert not grids(again, LATE + ".x") or len(warned) <= 1
    step = round(CLOCKBASE / RATE)
    late = grids(result, LATE + ".x")
    lead = grids(result, LEAD + ".x")
    assert len(lead) == count and late
    # Every row of the run, grid after grid, one sample step after the one before: none left out.
    stamps = np.concatenate([s.reshape(-1) for _, s, _ in lead]).astype(np.int64)
    np.testing.assert_array_equal(np.diff(stamps), step)
    for header, _, values in lead:
        assert np.all(np.isfinite(values))
        # Beyond the bound, the rows cut short of the late stream leave the grids of its row unfinished.
        assert header["flags"] & FINISHED or sim.lag > LAG_BOUND
    if sim.lag < LAG_BOUND:
        assert warned == [] and len(late) == count
        late_stamps = np.concatenate([s.reshape(-1) for _, s, _ in late]).astype(np.int64)
        np.testing.assert_array_equal(np.diff(late_stamps), step)
        for header, _, values in late:
            assert header["flags"] & FINISHED and np.all(np.isfinite(values))
    # The late stream's cells that a sample reached hold what the session's own poll got of it: the lead's
    # columns fall between the late stream's samples (the two demodulators started apart), so a cell is the
    # line between the two polled samples around its time.
    poll_stamps, poll_x = polled_samples(polled)
    assert np.all(np.diff(poll_stamps) > 0)
    reached = np.concatenate([np.isfinite(v).reshape(-1) for _, _, v in late])
    cell_stamps = np.concatenate([s.reshape(-1) for _, s, _ in late]).astype(np.int64)[reached]
    cell_x = np.concatenate([v.reshape(-1) for _, _, v in late])[reached]
    if cell_stamps.size:
        assert poll_stamps[0] <= cell_stamps[0] and cell_stamps[-1] <= poll_stamps[-1]
        np.testing.assert_allclose(cell_x, np.interp(cell_stamps, poll_stamps, poll_x), rtol=1e-9, atol=1e-15)
    if sim.lag > LAG_BOUND:
        # Rows are not held for ever: the late stream's cells that no sample reached read NaN, and a grid
        # that holds such a cell is not flagged finished. (Its grids begin once it has come.)
        assert any(np.isnan(values).any() for _, _, values in late)
        for header, _, values in late:
            assert bool(header["flags"] & FINISHED) == bool(np.all(np.isfinite(values)))
        assert len(warned) == 1, warned
        assert LATE in warned[0] and "5 s" in warned[0], warned


# A second signal beside the lead for a finish: one that never sends (its demodulator off), and two that the
# server holds back, by less and by more than the time the run lasts (all within the bound); and, as the control,
# none. One server for them.
SECOND = {"never sends": ("/dev1234/demods/3/sample", None), "held back 1 s": ("/dev1234/demods/1/sample", 1.0),
          "held back 3 s": ("/dev1234/demods/2/sample", 3.0), "no second signal": (None, None)}
# Device time the lead has sent when finish() comes.
RUN = 2.0
# How far the module's own poll may trail the test's at the finish.
POLL_SLACK = 0.5


@pytest.fixture(scope="module")
def held_sim(build_dir):
    yield from serving(build_dir, [argument for path, lag in SECOND.values() if lag is not None
                                   for argument in ("--hold-back", f"{path[1:]}:{int(lag * CLOCKBASE)}")])


@pytest.fixture(scope="module", params=["binmsg", "orchestrator"])
def held_front(request, held_sim):
    return held_sim.host, getattr(held_sim, request.param)


@pytest.mark.parametrize("second", sorted(SECOND))
def test_a_finish_hands_out_the_rows_held_for_a_late_or_silent_signal(core, held_front, second):
    """An endless continuous grid over the lead and a second signal that has not sent (all) its samples when
    finish() comes, RUN s of device time in: read() then holds every row of the lead up to the finish, each cell
    the sample the session's own poll got at its time; a grid with a row the second signal had not reached is
    not flagged finished, and read() says once why. Without a second signal only the row the finish fell in is
    short, and nothing is said."""
    path, lag = SECOND[second]
    daq = core.qxDAQServer(*held_front, 6)
    daq.setDouble(LEAD[:-len("/sample")] + "/rate", RATE)
    if path is not None:
        daq.setDouble(path[:-len("/sample")] + "/rate", RATE)
        daq.setInt(path[:-len("/sample")] + "/enable", 0 if lag is None else 1)
    module = daq.dataAcquisitionModule()
    polled = []
    try:
        daq.subscribe(LEAD)
        for key, value in (("device", DEVICE), ("type", 0), ("grid/mode", 4), ("grid/cols", COLUMNS),
                           ("duration", DURATION), ("grid/rows", ROWS), ("endless", 1)):
            module.set(key, value)
        for subscribed in (LEAD, path):
            if subscribed is not None:
                module.subscribe(subscribed + ".x")
        module.execute()
        # The finish comes once the session's own poll has RUN s of the lead from after the start.
        daq.poll(0.01, 10, flat=True)
        deadline = time.monotonic() + DEADLINE
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            while sample_count(polled) < RUN * RATE:
                assert time.monotonic() < deadline, sample_count(polled)
                polled += pieces_of(daq.poll(0.05, 100, flat=True).get(LEAD, []))
            at_finish = int(polled_samples(polled)[0].max())
            module.finish()
            assert module.finished()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = module.read(True)
        warned = [str(w.message) for w in caught if w.category is RuntimeWarning]
        lead = grids(result, LEAD + ".x")
        assert lead, sorted(result)
        # The session's poll goes on until it has what the module recorded of the lead.
        recorded = max(int(s.max()) for _, s, _ in lead)
        while polled_samples(polled)[0].max() < recorded:
            assert time.monotonic() < deadline, "the session's poll did not get what the module recorded"
            polled += pieces_of(daq.poll(0.05, 100, flat=True).get(LEAD, []))
    finally:
        module.clear()
        daq.unsubscribe("*")
        if path is not None:
            daq.setInt(path[:-len("/sample")] + "/enable", 0)
        daq.disconnect()
    step = round(CLOCKBASE / RATE)
    poll_stamps, poll_x = polled_samples(polled)
    # The lead's rows, from the first to the finish: the samples one step apart, none left out, each cell the
    # value the session's poll got at the cell's time. Only the row the finish fell in may end in cells no
    # sample reached yet.
    values = np.concatenate([v.reshape(-1) for _, _, v in lead])
    stamps = np.concatenate([s.reshape(-1) for _, s, _ in lead]).astype(np.int64)
    reached = np.isfinite(values)
    last = np.flatnonzero(reached)[-1]
    assert reached[:last + 1].all(), np.count_nonzero(~reached[:last + 1])
    np.testing.assert_array_equal(np.diff(stamps[:last + 1]), step)
    assert stamps[last] >= at_finish - POLL_SLACK * CLOCKBASE, (stamps[last] - at_finish) / CLOCKBASE
    where = np.searchsorted(poll_stamps, stamps[:last + 1])
    np.testing.assert_array_equal(poll_stamps[where], stamps[:last + 1])
    np.testing.assert_array_equal(poll_x[where], values[:last + 1])
    # A grid is flagged finished only where the second signal reached every one of its rows as well (its node
    # holds an empty chunk for a grid it has no row of).
    held = (result.get(path + ".x") or []) if path is not None else []
    assert len(held) <= len(lead)
    for index, (header, _, lead_values) in enumerate(lead):
        whole = np.isfinite(lead_values).all() and (
            path is None or (index < len(held) and "header" in held[index]
                             and np.isfinite(np.asarray(held[index]["value"], dtype=float)).all()))
        assert bool(header["flags"] & FINISHED) == whole, index
    assert not lead[-1][0]["flags"] & FINISHED
    if path is None:
        assert warned == [] and sum(bool(header["flags"] & FINISHED) for header, _, _ in lead) >= 2, warned
        return
    if lag is None or lag > RUN:
        assert not any("header" in chunk for chunk in held)
    # The rows the finish handed out short of the second signal are told once, naming it, and not as a lag
    # beyond the bound.
    assert len(warned) == 1 and path in warned[0] and "5 s" not in warned[0], warned
