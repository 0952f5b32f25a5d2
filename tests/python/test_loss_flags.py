"""Loss flags of polled demodulator streams through both fronts: a poll says a stream lost samples
only where its timestamps show a gap, and a rate that did not change is no rate change.

The simulated server runs in real time with demodulator 0 lossless and demodulator 1 losing
LOST samples about every EVERY (`--loss`). The rates: the default one (records of several samples
through the orchestrator front, one where a clock step brings one), 2000 Sa/s (a period that is no
whole number of the device's sample periods: records of one sample each) and the highest, where the
server may fall behind and lose samples of demodulator 0 too, which its timestamps then show."""

import time

import numpy as np
import pytest

from polling import DEADLINE

DEVICE = "dev1234"
LOSSLESS = f"/{DEVICE}/demods/0/sample"
LOSSY = f"/{DEVICE}/demods/1/sample"
EVERY = 400
LOST = 3
FLAGS = ("dataloss", "blockloss", "ratechange")


# The arguments of this file's qxsim, the `sim` fixture of conftest.py.
# The lock-in on a Cap'n Proto kernel: the orchestrator front is the road of the kernel's records.
QXSIM_ARGUMENTS = ("--device", "dev1234:VTRLI:capnp", "--loss", f"{LOSSY[1:]}:every={EVERY},samples={LOST}")


@pytest.fixture(params=["binmsg", "orchestrator"])
def daq(request, core, sim):
    daq = core.qxDAQServer(sim.host, getattr(sim, request.param), 6)
    default = daq.getDouble(f"/{DEVICE}/demods/0/rate")
    daq.setInt(f"/{DEVICE}/demods/1/enable", 1)
    yield daq
    daq.unsubscribe("*")
    daq.set([(f"/{DEVICE}/demods/{d}/rate", default) for d in (0, 1)])
    daq.disconnect()


def rate_of(daq, name):
    if name == "default":
        return daq.getDouble(f"/{DEVICE}/demods/0/rate")
    if name == "2000":
        return 2000.0
    return daq.getDouble(f"/{DEVICE}/system/properties/maxdemodrate")


def pieces(value):
    """The stamps of one poll's data of a path and whether any of its pieces says a loss: sample
    dicts (binary message front) or records (orchestrator front), which take sample k at the
    record's timestamp + k * dt."""
    stamps, flagged = [], False
    for piece in value if isinstance(value, list) else [value]:
        flagged = flagged or any(bool(piece["time"][key]) for key in FLAGS)
        if "vector" in piece:
            p = piece["properties"]
            stamps.append(p["timestamp"] + p["dt"] * np.arange(piece["vector"]["x"].size, dtype=np.uint64))
        else:
            stamps.append(np.asarray(piece["timestamp"], dtype=np.uint64))
    return stamps, flagged


def poll_flags(daq, paths, samples, flags):
    """Polls until each path brought `samples` samples; per path the stamps of each poll and
    whether it said a loss."""
    polls = {path: [] for path in paths}
    stop = time.monotonic() + DEADLINE
    while any(sum(s.size for s, _ in polls[p]) < samples for p in paths):
        assert time.monotonic() < stop, {p: sum(s.size for s, _ in polls[p]) for p in paths}
        data = daq.poll(0.05, 500, flags, True)
        for path in paths:
            if path in data:
                stamps, flagged = pieces(data[path])
                polls[path].append((np.concatenate(stamps), flagged))
    return polls


def check(polls, dt):
    """Whether the stream showed a gap: no poll before the one with the first gap says a loss, and
    one at or after it does."""
    stamps = np.concatenate([s for s, _ in polls])
    spacing = np.diff(stamps.astype(np.int64))
    assert np.all(spacing > 0) and np.all(spacing % dt == 0)
    ends = np.cumsum([s.size for s, _ in polls])
    gaps = np.flatnonzero(spacing != dt)
    flagged = [i for i, (_, f) in enumerate(polls) if f]
    if gaps.size == 0:
        assert flagged == []
        return False
    first_gap_poll = int(np.searchsorted(ends, gaps[0] + 1, side="right"))
    assert flagged and flagged[0] >= first_gap_poll, (flagged, first_gap_poll)
    return True


@pytest.mark.parametrize("rate", ["default", "2000", "highest"])
def test_only_what_the_timestamps_show_lost_is_flagged(daq, rate):
    wanted = rate_of(daq, rate)
    daq.set([(f"/{DEVICE}/demods/{d}/rate", wanted) for d in (0, 1)])
    dt = round(daq.getDouble(f"/{DEVICE}/clockbase") / daq.getDouble(f"/{DEVICE}/demods/0/rate"))
    daq.subscribe([LOSSLESS, LOSSY])
    samples = 200000 if rate == "highest" else 4 * EVERY
    polls = poll_flags(daq, [LOSSLESS, LOSSY], samples, 0x8)
    assert check(polls[LOSSY], dt)
    lossless_gaps = check(polls[LOSSLESS], dt)
    if rate != "highest":
        assert not lossless_gaps  # a server that keeps up loses nothing at these rates


@pytest.mark.parametrize("rate", ["default", "2000"])
def test_a_lossless_stream_never_raises_and_a_lossy_one_does(core, daq, rate):
    wanted = rate_of(daq, rate)
    daq.set([(f"/{DEVICE}/demods/{d}/rate", wanted) for d in (0, 1)])
    daq.subscribe(LOSSLESS)
    poll_flags(daq, [LOSSLESS], 4 * EVERY, 0xC)
    daq.unsubscribe(LOSSLESS)
    daq.subscribe(LOSSY)
    with pytest.raises(core.errors.SampleLossError, match=f"(?i)Sample loss in '{LOSSY}' detected."):
        poll_flags(daq, [LOSSY], 100 * EVERY, 0xC)
