"""A loss is told with the poll that holds it, on both fronts alike: demodulator 1 loses LOST samples
about every EVERY (`--loss`), demodulator 0 loses nothing, both are subscribed and polled again and
again. With detection (0x8) a poll of a path is flagged only where its samples, or the step from the
path's previous poll to its first sample, show a gap (or the poll right after one, which the spacing
after the gap confirms); every other poll is clean, however many losses came before. With detection
and raising (0xC) only such polls raise: a client that catches the error and polls on gets the
path's data again."""

import time

import numpy as np
import pytest

from polling import DEADLINE
from test_loss_flags import DEVICE, EVERY, LOSSLESS, LOSSY, QXSIM_ARGUMENTS, pieces  # noqa: F401 (the server's)

PATHS = (LOSSLESS, LOSSY)
# Samples of the lossy path to gather: a handful of its losses.
SAMPLES = 6 * EVERY


@pytest.fixture(params=["binmsg", "orchestrator"])
def daq(request, core, sim):  # noqa: F811
    daq = core.qxDAQServer(sim.host, getattr(sim, request.param), 6)
    daq.setInt(f"/{DEVICE}/demods/1/enable", 1)
    daq.subscribe(list(PATHS))
    yield daq
    daq.unsubscribe("*")
    daq.disconnect()


def stamps_and_flag(value):
    """The timestamps of one poll's data of a path, joined, and whether any of its pieces says a loss."""
    stamps, flagged = pieces(value)
    return np.concatenate(stamps), flagged


def spacing(daq):
    return round(daq.getDouble(f"/{DEVICE}/clockbase") / daq.getDouble(f"/{DEVICE}/demods/0/rate"))


def polls(core, daq, flags):
    """Polls of 0.1 s until the lossy path brought SAMPLES samples in polls that did not raise; per
    poll None where it raised, else per path its stamps and whether it said a loss."""
    results, gathered = [], 0
    stop = time.monotonic() + DEADLINE
    while gathered < SAMPLES:
        assert time.monotonic() < stop, f"{gathered} samples of {LOSSY} in {len(results)} polls " \
                                        f"({sum(r is None for r in results)} raised)"
        try:
            data = daq.poll(0.1, 500, flags, True)
        except core.errors.SampleLossError:
            results.append(None)
            continue
        result = {path: stamps_and_flag(data[path]) for path in PATHS if path in data}
        gathered += result[LOSSY][0].size if LOSSY in result else 0
        results.append(result)
    return results


def gaps_per_poll(results, path, dt):
    """Per poll of the path: whether its stamps, joined to the path's stamps before, show a gap."""
    gaps, last = [], None
    for result in results:
        if result is None or path not in result:
            gaps.append(None)
            last = None  # what a raising poll held is not known
            continue
        stamps = result[path][0]
        joined = stamps.astype(np.int64) if last is None else np.concatenate(([last], stamps)).astype(np.int64)
        steps = np.diff(joined)
        assert np.all(steps > 0) and np.all(steps % dt == 0)
        gaps.append(bool(np.any(steps != dt)))
        last = int(stamps[-1])
    return gaps


def test_a_poll_says_loss_only_for_a_gap_it_holds(core, daq):
    dt = spacing(daq)
    results = polls(core, daq, 0x8)
    assert None not in results
    for path in PATHS:
        gaps = gaps_per_poll(results, path, dt)
        flagged = [path in r and r[path][1] for r in results]
        shown = [k for k, g in enumerate(gaps) if g]
        said = [k for k, f in enumerate(flagged) if f]
        if path == LOSSLESS:
            assert shown == [] and said == [], (shown, said)
            continue
        assert len(shown) >= 3, shown
        # Each gap is told with its poll, or with the next one where the spacing after the gap came
        # only then; nothing else is flagged.
        assert all(k in said or k + 1 in said for k in shown), (shown, said)
        assert all(k in shown or k - 1 in shown for k in said), (shown, said)


def test_only_a_poll_with_a_gap_raises(core, daq):
    dt = spacing(daq)
    results = polls(core, daq, 0xC)
    raised = [k for k, r in enumerate(results) if r is None]
    assert raised, "no poll raised though the stream lost samples"
    # A poll that came through holds no gap, unless the next one raised (the spacing after the gap
    # came only with it), and says no loss.
    for path in PATHS:
        gaps = gaps_per_poll(results, path, dt)
        unraised = [k for k, g in enumerate(gaps) if g and not (k + 1 < len(results) and results[k + 1] is None)]
        assert unraised == [], (path, unraised, raised)
        assert not any(r[path][1] for r in results if r is not None and path in r)
    # No more raise than the losses the lossy path's span holds (each at most twice: its own poll
    # and the next that confirms it), and the polls after each raise bring the path's data again.
    spans = [r[LOSSY][0] for r in results if r is not None and LOSSY in r]
    samples = (int(spans[-1][-1]) - int(spans[0][0])) // dt
    assert len(raised) <= 2 * (samples // EVERY + 1), (len(raised), samples)
    assert any(r is not None and LOSSY in r for r in results[raised[-1] + 1:]) or raised[-1] == len(results) - 1
