"""qxDAQServer against the simulated data server: construction, typed access, subscriptions and
polls, argument checks, multi-node sets, two threads on one object and the command log.

The sessions go through the binary message front and through the orchestrator front (the broker
connection). Through the latter the simulated server's Cap'n Proto kernel sends a demodulator's
stream as demodulator records, which a poll returns as a list of record dicts rather than the
sample dict of the binary message front."""

import os
import pathlib
import re
import socket
import subprocess
import sys
import threading
import warnings

import numpy as np
import pytest

from polling import poll_until

DEVICE = "dev1234"
RATE = f"/{DEVICE}/demods/0/rate"
SAMPLE = f"/{DEVICE}/demods/0/sample"
SAMPLE_1 = f"/{DEVICE}/demods/1/sample"


@pytest.fixture
def daq(core, front):
    server = core.qxDAQServer(*front, 6)
    yield server
    server.unsubscribe("*")
    server.disconnect()


def test_constructor_warns_only_without_api_level(core, front):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        server = core.qxDAQServer(*front)
    assert [w.category for w in caught] == [DeprecationWarning]
    assert str(caught[0].message).startswith(
        "Warning: Initializing a qxDAQServer without specifying the api level is not recommended.")
    # It points to the section of the README that explains the levels, which is there.
    address = re.search(r"\((README\.md)#([a-z-]+)\)$", str(caught[0].message))
    assert address, caught[0].message
    readme = (pathlib.Path(__file__).parents[2] / address.group(1)).read_text()
    headings = [line.lstrip("#").strip().lower().replace(" ", "-") for line in readme.splitlines()
                if line.startswith("#")]
    assert address.group(2) in headings
    assert server.api_level == 6 and server.getConnectionAPILevel() == 6
    assert (server.host, server.port) == front
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        core.qxDAQServer(*front, 6)
    assert caught == []


def test_port_beyond_16_bits_is_refused_before_connecting(core):
    listener = socket.create_server(("127.0.0.1", 0))
    listener.setblocking(False)
    try:
        port = listener.getsockname()[1]
        with pytest.raises(TypeError):
            core.qxDAQServer("127.0.0.1", port + 65536, 6)
        with pytest.raises(BlockingIOError):
            listener.accept()  # nothing tried to connect
    finally:
        listener.close()


def test_typed_round_trips(daq):
    daq.setDouble(f"/{DEVICE}/oscs/0/freq", 1234.5)
    assert daq.getDouble(f"/{DEVICE}/oscs/0/freq") == 1234.5
    daq.setInt(f"/{DEVICE}/sigouts/0/on", 1)
    assert daq.getInt(f"/{DEVICE}/sigouts/0/on") == 1
    assert daq.syncSetDouble(f"/{DEVICE}/oscs/1/freq", 99.0) == 99.0
    daq.set(f"/{DEVICE}/sigouts/0/on", 0)
    assert daq.getInt(f"/{DEVICE}/sigouts/0/on") == 0


def test_subscribe_stops_at_the_first_item_that_is_no_path(core, daq):
    with pytest.raises(core.errors.CoreError) as caught:
        daq.subscribe([SAMPLE, 5, SAMPLE_1])
    assert str(caught.value) == "Illegal type" and caught.value.code == 0x8000
    daq.setInt(f"/{DEVICE}/demods/1/enable", 1)
    # Both run at one rate: a stream of demodulator 1, had it been subscribed, would have come by now.
    data = poll_until(daq, SAMPLE, min_samples=100)
    assert SAMPLE_1 not in data


@pytest.mark.parametrize("value,message", [
    (np.zeros((2, 2)), "Illegal number of dimensions in array (ndim != 1)"),
    (np.arange(8.0)[::2], "Numpy array must be contiguous in memory"),
    (np.zeros(3, bool), "Illegal numpy array type"),
])
def test_set_vector_refusals(core, daq, value, message):
    with pytest.raises(core.errors.CoreError) as caught:
        daq.setVector(f"/{DEVICE}/demods/0/rate", value)
    assert str(caught.value) == message


@pytest.mark.parametrize("call,error,message", [
    (lambda d: d.setString(f"/{DEVICE}/system/name", None), TypeError, "NoneType"),
    (lambda d: d.setByte(f"/{DEVICE}/system/name", 5), TypeError, "int"),
    (lambda d: d.listNodes(f"/{DEVICE}", -1), ValueError, "listNodes\\(\\) flags must be between 0 and 4294967295, got -1"),
    (lambda d: d.listNodes(f"/{DEVICE}", 2**32), ValueError, "got 4294967296"),
    (lambda d: d.listNodesJSON(f"/{DEVICE}", 2.0), TypeError, "flags must be an integer, not float"),
    (lambda d: d.get(f"/{DEVICE}/oscs/0/freq", True, -8), ValueError, "get\\(\\) flags must be between"),
    # A dict where a list of pairs or of paths belongs, a lone surrogate, an integer beyond 64 bits.
    (lambda d: d.set({RATE: 10.0}), TypeError, "^The items to set must be a list or tuple, not dict$"),
    (lambda d: d.set({RATE: 10.0, SAMPLE: 1}), TypeError, "^The items to set must be a list or tuple, not dict$"),
    (lambda d: d.setDeprecated({RATE: 10.0}), TypeError, "^The items to set must be a list or tuple, not dict$"),
    (lambda d: d.subscribe({SAMPLE: 1}), TypeError, "^The paths must be a list or tuple, not dict$"),
    (lambda d: d.set([(RATE + "\ud800", 10.0)]), ValueError, "^The path of a pair is not valid text"),
    (lambda d: d.subscribe(SAMPLE + "\udc80"), ValueError, "^The path is not valid text"),
    (lambda d: d.unsubscribe([SAMPLE + "\udc80"]), ValueError, "^The path is not valid text"),
    (lambda d: d.setString(f"/{DEVICE}/system/name", "a\ud800"), ValueError, "^The text is not valid text"),
    (lambda d: d.set([(f"/{DEVICE}/demods/0/order", 2**64)]), OverflowError,
     f"^The value for '/{DEVICE}/demods/0/order' does not fit into a 64-bit integer: 18446744073709551616$"),
    (lambda d: d.set(f"/{DEVICE}/demods/0/order", -2**63 - 1), OverflowError, "does not fit into a 64-bit integer"),
])
def test_argument_errors_are_the_python_errors_callers_expect(daq, call, error, message):
    with pytest.raises(error, match=message) as caught:
        call(daq)
    assert not isinstance(caught.value, RuntimeError)


def demod_sample_dict(sample):
    """Timestamps, x, y and frequencies of a demodulator's sample dict (binary message front)."""
    keys = [k for k in sample if k != "header"]
    assert keys == ["timestamp", "x", "y", "frequency", "phase", "dio", "trigger", "auxin0", "auxin1", "time"]
    if "header" in sample:
        assert list(sample)[0] == "header"
    lengths = {sample[k].shape for k in keys[:-1]}
    assert len(lengths) == 1 and lengths.pop()[0] > 0
    assert sample["timestamp"].dtype == np.uint64
    assert sample["dio"].dtype == np.uint32 and sample["trigger"].dtype == np.uint32
    assert all(sample[k].dtype == np.float64 for k in ("x", "y", "frequency", "phase", "auxin0", "auxin1"))
    assert set(sample["time"]) == {"trigger", "dataloss", "blockloss", "ratechange", "invalidtimestamp", "mindelta"}
    return sample["timestamp"].astype(np.int64), sample["x"], sample["y"], sample["frequency"]


def demod_records(records):
    """The same of a demodulator's records (orchestrator front): sample k of a record is taken at
    the record's timestamp + k * dt."""
    assert isinstance(records, list) and records
    stamps, xs, ys, frequencies = [], [], [], []
    for record in records:
        assert list(record)[-4:] == ["flags", "vector", "properties", "time"]
        x, y = record["vector"]["x"], record["vector"]["y"]
        assert x.dtype == np.float64 and y.dtype == np.float64 and x.shape == y.shape and x.size > 0
        p = record["properties"]
        stamps.append(p["timestamp"] + p["dt"] * np.arange(x.size, dtype=np.int64))
        xs.append(x)
        ys.append(y)
        frequencies.append(np.full(x.size, p["harmonic"] * p["oscillatorfreq"] + p["centerfreq"]))
    return tuple(np.concatenate(a) for a in (stamps, xs, ys, frequencies))


def test_poll_of_a_demodulator(request, daq):
    # A rate whose period is a whole number of the device's sample periods, so that the
    # orchestrator front's records carry many samples each.
    clockbase = daq.getDouble(f"/{DEVICE}/clockbase")
    ticks_per_sample = np.floor(clockbase / daq.getDouble(f"/{DEVICE}/system/properties/maxdemodrate"))
    daq.setDouble(RATE, clockbase / (ticks_per_sample * 1800))
    daq.subscribe(SAMPLE)
    # The nested result, polled until more than 100 samples came (in as many polls as that takes).
    value = poll_until(daq, SAMPLE, min_samples=101, flat=False)[SAMPLE]
    if request.node.callspec.params["front"] == "binmsg":
        stamps, x, y, frequency = (np.concatenate(a) for a in zip(*(demod_sample_dict(c) for c in value)))
    else:
        stamps, x, y, frequency = demod_records(value)
        assert len(value) < x.size
    # Samples clockbase/rate ticks apart, the simulated signal of 1 mV at the oscillator's frequency.
    dt = round(clockbase / daq.getDouble(RATE))
    assert x.size > 100
    assert np.all(np.diff(stamps) == dt)
    assert np.allclose(np.hypot(x, y), 1e-3, rtol=1e-9, atol=0)
    assert np.all(frequency == daq.getDouble(f"/{DEVICE}/oscs/0/freq"))
    flat = poll_until(daq, SAMPLE)
    assert list(flat) == [SAMPLE]


def test_requests_are_answered_while_full_rate_streams_fall_behind(request, daq):
    """Eight demodulators at the highest rate are more than the simulated server makes in real time:
    it skips samples (the stamps stay on the grid and jump), never the answers to requests."""
    maxrate = daq.getDouble(f"/{DEVICE}/system/properties/maxdemodrate")
    demods = [f"/{DEVICE}/demods/{d}" for d in range(8)]
    saved = [(f"{d}/rate", daq.getDouble(f"{d}/rate")) for d in demods] + [
        (f"{d}/enable", daq.getInt(f"{d}/enable")) for d in demods]
    daq.set([(f"{d}/rate", maxrate) for d in demods] + [(f"{d}/enable", 1) for d in demods])
    try:
        daq.subscribe([f"{d}/sample" for d in demods])
        # The fair queue may serve the other demodulators first: poll until demodulator 0's came.
        value = poll_until(daq, f"{demods[0]}/sample", min_samples=2)[f"{demods[0]}/sample"]
        for step in range(3):
            daq.setDouble(f"/{DEVICE}/oscs/1/freq", 1000.0 + step)
            assert daq.getDouble(f"/{DEVICE}/oscs/1/freq") == 1000.0 + step
        dt = round(daq.getDouble(f"/{DEVICE}/clockbase") / maxrate)
        if request.node.callspec.params["front"] == "binmsg":
            stamps = np.concatenate([demod_sample_dict(chunk)[0] for chunk in value])
        else:
            stamps = demod_records(value)[0]
        assert stamps.size > 0
        assert np.all(np.diff(stamps) > 0) and np.all(np.diff(stamps) % dt == 0)
    finally:
        daq.unsubscribe("*")
        daq.set(saved)


def test_poll_argument_checks(core, daq):
    for duration in (-1, 36000.5, float("nan")):
        with pytest.raises(core.errors.CoreError, match="^Illegal duration$"):
            daq.poll(duration, 10)
    with pytest.raises(core.errors.CoreError, match="^Illegal timeout value$"):
        daq.poll(1, 100001)
    with pytest.raises(core.errors.CoreError, match="^Illegal duration$"):
        daq.poll(-1, 100001)
    assert daq.pollEvent(0) == {}


def test_call_argument_errors(daq):
    with pytest.raises(TypeError, match=r"^listNodes\(\) takes 1 optional positional argument but more were given$"):
        daq.listNodes(f"/{DEVICE}", 1, 2)
    with pytest.raises(TypeError, match="^got an unexpected flag 'recursive'$"):
        daq.listNodesJSON(f"/{DEVICE}", recursive=True)
    with pytest.raises(TypeError, match=r"^first optional positional argument of get\(\) must be boolean$"):
        daq.get(RATE, 1)


def test_listing_and_get(daq):
    names = daq.listNodes(f"/{DEVICE}/demods/0", recursive=True)
    assert f"/{DEVICE.upper()}/DEMODS/0/RATE" in [n.upper() for n in names]
    daq.setDouble(RATE, 500.0)
    value = daq.get(RATE, True)
    assert value[RATE]["value"][0] == 500.0 if isinstance(value[RATE], dict) else value[RATE][0] == 500.0


# The session takes a path without its leading slash or with a trailing one; so does the check of get()
# with its default flags, which raised that no node had come for the node the session had returned.
@pytest.mark.parametrize("path", [RATE, RATE + "/", RATE[1:], f"/{DEVICE}/demods/0/", RATE.upper() + "/"])
def test_get_with_default_flags_finds_the_node_of_each_form_of_its_path(daq, path):
    daq.setDouble(RATE, 250.0)
    value = daq.get(path, flat=True)[RATE]
    assert (value["value"] if isinstance(value, dict) else value)[0] == 250.0


@pytest.mark.parametrize("value,shown", [(float("nan"), "nan"), (float("inf"), "inf"), (float("-inf"), "-inf")])
def test_a_refused_set_sent_without_waiting_is_named_by_the_call_that_reports_it(core, qxsim, value, shown):
    """Binary front: the server's refusal of an asynchronous or transactional set reaches a later
    call, and names the set it belongs to."""
    daq = core.qxDAQServer(qxsim.host, qxsim.binmsg, 6)
    try:
        daq.asyncSetDouble(RATE, value)
        with pytest.raises(core.errors.CoreError) as told:
            daq.sync()
        assert f"(refused: the asynchronous set of '{RATE}' to {shown})" in str(told.value)
        daq.sync()  # told once

        other = f"/{DEVICE}/oscs/1/freq"
        with pytest.raises(core.errors.CoreError) as told:
            daq.set([(other, 10.0), (RATE, value)])
            daq.sync()
        assert f"(refused: the transactional set of '{RATE}' to {shown})" in str(told.value)
        daq.sync()
    finally:
        daq.disconnect()


def test_set_converts_every_pair_before_sending(core, daq):
    first, second = f"/{DEVICE}/oscs/2/freq", f"/{DEVICE}/oscs/3/freq"
    daq.set([(first, 10.0), (second, 20.0)])
    with pytest.raises(core.errors.CoreError, match="^Illegal type$"):
        daq.set([(first, 1), (second, [1, 2])])
    assert (daq.getDouble(first), daq.getDouble(second)) == (10.0, 20.0)
    daq.set([(first, 30.0), (second, 40.0)])
    assert (daq.getDouble(first), daq.getDouble(second)) == (30.0, 40.0)
    with pytest.raises(ValueError, match="^Nodes that trigger a device reset may not be set within a transaction. $"):
        daq.set([(f"/{DEVICE}/System/Shutdown", 1), (first, 1.0)])
    assert daq.getDouble(first) == 30.0
    with pytest.raises(core.errors.CoreError, match="names no node"):
        daq.set([("/", 1.0), (first, 50.0)])
    with pytest.raises(core.errors.CoreError, match="illegal node path"):
        daq.set([(first, 50.0), ("/dev1234/oscs/0/fr eq", 1.0)])
    assert daq.getDouble(first) == 30.0


def test_poll_and_reads_on_two_threads(daq):
    daq.subscribe(SAMPLE)
    reads = []
    failures = []

    def read_loop():
        try:
            for _ in range(20):
                reads.append(daq.getDouble(RATE))
        except Exception as error:  # noqa: BLE001 - the test reports it below
            failures.append(error)

    reader = threading.Thread(target=read_loop)
    reader.start()
    # Polls go on while the reads do, until both the reads are over and samples came.
    try:
        poll_until(daq, SAMPLE, until=lambda: not reader.is_alive())
    finally:
        reader.join()
    assert failures == [] and len(reads) == 20


def test_command_log_replays(daq, front, tmp_path):
    log = tmp_path / "commands.py"
    daq.logOn(0xFFFFFFFF, str(log))
    daq.setDouble(RATE, 2000.0)
    daq.getDouble(RATE)
    daq.subscribe(SAMPLE)
    daq.poll(0.1, 100)
    daq.logOff()
    text = log.read_text()
    assert f"daq = tolva.core.qxDAQServer('127.0.0.1', {front[1]}, 6)" in text
    assert text.index("daq = tolva.core.qxDAQServer") < text.index("setDouble")
    result = subprocess.run([sys.executable, str(log)], capture_output=True, text=True, env=os.environ, check=False)
    assert result.returncode == 0, result.stderr
