"""The scope module through its Python class against qxsim (default device dev1234:VTRLI): spectra of
the simulated shots, checked against the signal qxsim makes and against numpy."""

import time

import numpy as np
import pytest

DEADLINE = 60.0
DEVICE = "dev1234"
SCOPE = f"/{DEVICE}/scopes/0/wave"


@pytest.fixture
def daq(core, qxsim):
    server = core.qxDAQServer(qxsim.host, qxsim.binmsg, 6)
    server.setInt(f"/{DEVICE}/scopes/0/length", 4096)
    server.setInt(f"/{DEVICE}/scopes/0/channel", 3)
    server.setDouble(f"/{DEVICE}/scopes/0/trigholdoff", 0.05)
    server.setInt(f"/{DEVICE}/scopes/0/enable", 1)
    yield server
    server.setInt(f"/{DEVICE}/scopes/0/enable", 0)


@pytest.fixture
def scope(daq):
    module = daq.scopeModule()
    yield module
    module.clear()


def records(value):
    """The scope record dicts of a read, whatever nesting of chunks holds them."""
    if isinstance(value, dict):
        return [value] if "wave" in value else [r for v in value.values() for r in records(v)]
    if isinstance(value, (list, tuple)):
        return [r for v in value for r in records(v)]
    return []


def read_records(module, count):
    found = []
    deadline = time.monotonic() + DEADLINE
    while len(found) < count:
        assert time.monotonic() < deadline, f"still waiting for {count} scope records, have {len(found)}"
        found += [r for r in records(module.read(True).get(SCOPE, [])) if r["wave"].size > 0]
        time.sleep(0.02)
    return found


def test_spectra_peak_at_the_signal_bins(core, scope):
    assert type(scope) is core.ScopeModule
    scope.set("mode", 3)
    scope.set("fft/window", 0)
    scope.set("averager/weight", 1)
    scope.subscribe(SCOPE)
    scope.execute()
    for record in read_records(scope, 2):
        wave = record["wave"]
        assert wave.shape == (2, 2048)
        assert list(record["channelmath"][:2]) == [2, 2]
        assert int(np.argmax(wave[0])) == 64 and int(np.argmax(wave[1])) == 128
        assert abs(wave[0][64] - 16000 / 32768) <= 1 / 32768
        assert abs(wave[1][128] - 16000 / 32768) <= 1 / 32768
        # The whole spectrum as numpy computes it from the signal qxsim sends.
        i = np.arange(4096)
        signal = np.trunc(16000 * np.sin(2 * np.pi * i / 64))
        expected = 2 * np.abs(np.fft.rfft(signal / 32768.0))[:2048] / 4096
        expected[0] /= 2
        assert np.allclose(wave[0], expected, atol=2e-6)


def test_moving_average_of_identical_shots_is_one_shot(scope):
    scope.subscribe(SCOPE)
    scope.execute()
    first, *later = read_records(scope, 3)
    for record in later:
        assert record["wave"].shape == (2, 4096)
        assert np.allclose(record["wave"], first["wave"], atol=1e-6)
    assert scope.getInt("records") >= 3
    assert 0.0 <= scope.progress() <= 1.0


WINDOWS = r"^Unknown FFT window function {}: the windows are 0 \(rectangular\), 1 \(Hann\), .* 18 \(cosine squared\)\.$"


# (value refused, its error); the window kept is the one set before.
WINDOW_REFUSALS = [(value, WINDOWS.format(value)) for value in (5, 10, 15, 19, -1)]


@pytest.mark.parametrize("value, error", WINDOW_REFUSALS)
def test_a_window_the_spectra_cannot_use_is_refused_at_the_set(core, scope, value, error):
    """The set itself fails, the window stays, and the spectra go on with it: no record is handed out that no
    shot filled."""
    scope.set("mode", 3)
    scope.set("fft/window", 1)
    scope.set("averager/weight", 1)
    scope.subscribe(SCOPE)
    scope.execute()
    with pytest.raises(core.errors.CoreError, match=error):
        scope.set("fft/window", value)
    assert scope.getInt("fft/window") == 1
    for record in read_records(scope, 2):
        wave = record["wave"]
        assert wave.shape == (2, 2048)
        # A Hann-weighted spectrum of the qxsim signal: its peaks at the signal bins, nothing all-zero.
        assert int(np.argmax(wave[0])) == 64 and int(np.argmax(wave[1])) == 128
    assert not scope.finished()


# Shots that fit one frame of the binary front's scope messages (2048 samples), on one channel and on both.
@pytest.mark.parametrize("length, mask", [(16, 1), (1024, 1), (1024, 3)])
def test_short_shots_come_whole(daq, scope, length, mask):
    daq.setInt(f"/{DEVICE}/scopes/0/length", length)
    daq.setInt(f"/{DEVICE}/scopes/0/channel", mask)
    scope.set("mode", "passthrough")
    scope.subscribe(SCOPE)
    scope.execute()
    rows = 2 if mask == 3 else 1
    # Shots taken before the new length may come first.
    shots = []
    deadline = time.monotonic() + DEADLINE
    while len(shots) < 2:
        assert time.monotonic() < deadline, f"still waiting for shots of {length} samples, have {len(shots)}"
        shots += [r for r in read_records(scope, 1) if r["wave"].shape == (rows, length)]
    # qxsim's channel 1 has a period of 64 samples, its channel 2 one of 32: raw samples, truncated (numpy's sine
    # and the simulator's may differ in the last bit, and the truncation by one).
    i = np.arange(length)
    for shot in shots:
        for row, period in zip(shot["wave"], (64, 32)):
            np.testing.assert_allclose(row, np.trunc(16000 * np.sin(2 * np.pi * i / period)), rtol=0, atol=1)
