"""Lock-ins streamed side by side by one session. On the orchestrator front a VTR has a binary message kernel of
its own (the road the orchestrator names for it), which the session polls itself, beside the fair queue of the
Cap'n Proto kernels: every device's samples arrive once, one sample step after the other, whatever the mix of
kernels, the pace of the caller, a synchronisation first or the loss of one kernel; and a data acquisition module
over two of the devices records what the session's own polls get."""

import dataclasses
import re
import time

import numpy as np
import pytest

from polling import DEADLINE, pieces_of, poll_until, sample_count
from qxsim_process import QxsimProcess
from test_daq_late_stream import polled_samples
from test_daq_whole_grids import FINISHED, configure, grids, wait_finished

DEVICES = ("dev2001", "dev2002", "dev2003")
STREAMS = [f"/{device}/demods/0/sample" for device in DEVICES]
# The arguments of this file's qxsim, the `sim` fixture of conftest.py.
QXSIM_ARGUMENTS = tuple(argument for device in DEVICES for argument in ("--device", f"{device}:VTRLI"))
# About 1.2 s of each stream at qxsim's default rate.
SAMPLES = 2000


def sample_step(daq, stream):
    device = stream.split("/")[1]
    return round(daq.getDouble(f"/{device}/clockbase") / daq.getDouble(stream[:-len("/sample")] + "/rate"))


def test_every_device_streams_whole_through_one_session(core, front):
    daq = core.qxDAQServer(*front, 6)
    try:
        steps = [sample_step(daq, stream) for stream in STREAMS]
        daq.subscribe(STREAMS)
        gathered = poll_until(daq, STREAMS, min_samples=SAMPLES)
        daq.unsubscribe("*")
    finally:
        daq.disconnect()
    for stream, step in zip(STREAMS, steps):
        chunks = gathered[stream]
        stamps = np.concatenate([chunk["timestamp"] for chunk in chunks]).astype(np.int64)
        # Every sample the device made since the first one came, one step after the other, none flagged lost:
        # as many as the device's rate makes in that time.
        np.testing.assert_array_equal(np.diff(stamps), step, err_msg=stream)
        assert not any(chunk["time"]["dataloss"] or chunk["time"]["blockloss"] for chunk in chunks), stream


def test_a_data_acquisition_module_over_two_devices_fills_every_signal(core, front):
    daq = core.qxDAQServer(*front, 6)
    module = daq.dataAcquisitionModule()
    streams = STREAMS[:2]
    paths = [stream + ".x" for stream in streams]
    polled = {stream: [] for stream in streams}
    try:
        # The session's own poll of both streams, beside the module, until the module is done and the poll has
        # what the module recorded.
        daq.subscribe(streams)
        configure(module, (("device", DEVICES[0]), ("type", 0), ("grid/cols", 50), ("duration", 0.1),
                           ("count", 2)))
        for path in paths:
            module.subscribe(path)
        module.execute()
        deadline = time.monotonic() + DEADLINE

        def poll():
            assert time.monotonic() < deadline, module.progress()[0]
            data = daq.poll(0.05, 100, flat=True)
            for stream in streams:
                polled[stream] += pieces_of(data.get(stream, []))

        while not module.finished():
            poll()
        result = module.read(True)
        recorded = {stream: max(int(s.max()) for _, s, _ in grids(result, stream + ".x")) for stream in streams}
        while any(not polled[s] or polled_samples(polled[s])[0].max() < recorded[s] for s in streams):
            poll()
    finally:
        module.clear()
        daq.unsubscribe("*")
        daq.disconnect()
    for stream, path in zip(streams, paths):
        found = grids(result, path)
        assert len(found) == 2, path
        poll_stamps, poll_x = polled_samples(polled[stream])
        assert np.all(np.diff(poll_stamps) > 0), stream
        for header, stamps, values in found:
            assert header["flags"] & FINISHED, path
            assert np.all(stamps > 0) and np.all(np.isfinite(values)), path
            stamps = stamps.reshape(-1).astype(np.int64)
            values = values.reshape(-1)
            # Every cell holds what the session's poll got of its device at the cell's time: the columns are
            # the first device's samples, which the second device's samples straddle (the devices started
            # apart), so a cell of the second is the line between its two polled samples around that time.
            assert poll_stamps[0] <= stamps[0] and stamps[-1] <= poll_stamps[-1], path
            np.testing.assert_allclose(values, np.interp(stamps, poll_stamps, poll_x), rtol=1e-9, atol=1e-15,
                                       err_msg=path)


# ---- Every device's samples once, in its turn, on the orchestrator fronts ----

VTRS = tuple(f"dev200{i}" for i in range(1, 5))
# Four lock-ins behind binary message kernels and one on its Cap'n Proto kernel.
MIXED_RACK = tuple(f"{device}:VTRLI" for device in VTRS) + ("dev1234:VTRLI:capnp",)
# Waiting polls and polls that do not wait, one after the other.
TIMEOUTS_MS = (1, 0, 5, 0, 20, 0)
# What a caller that is slower than the streams spends on each event.
SLOW_EVENT_S = 0.002


class Caller:
    """How a caller polls: one event at a time with the time-outs given, pausing `pause_s` after each event that
    brought something, or with the session's poll over `recording_s` seconds."""

    def __init__(self, timeouts_ms=TIMEOUTS_MS, pause_s=0.0, recording_s=None):
        self.timeouts_ms, self.pause_s, self.recording_s = timeouts_ms, pause_s, recording_s
        self.polls = 0

    def poll(self, daq):
        self.polls += 1
        if self.recording_s is not None:
            return daq.poll(self.recording_s, 100, flat=True)
        data = daq.pollEvent(self.timeouts_ms[self.polls % len(self.timeouts_ms)])
        if data and self.pause_s:
            # The caller's own work on the event, not a wait for anything.
            time.sleep(self.pause_s)
        return data


@dataclasses.dataclass(frozen=True)
class Case:
    devices: tuple
    rate: float
    caller: dict
    sync: bool = False
    # A qxsim --fault; the kernel it closes is the first binary message connection, the first device's.
    fault: str = ""
    # Samples each live device brings (after the loss, when a kernel is lost).
    samples: int = 4000


CASES = {
    "four binary kernels and one Cap'n Proto": Case(MIXED_RACK, 10000.0, {}),
    "a consumer slower than the streams": Case(MIXED_RACK, 10000.0, {"pause_s": SLOW_EVENT_S}, samples=2000),
    "sync() first": Case(("dev2001:VTRLI", "dev2002:VTRLI", "dev12000:RHVLI"), 2000.0, {"recording_s": 0.05},
                         sync=True),
    "one kernel closed mid-run": Case(tuple(f"{device}:VTRLI" for device in VTRS[:3]), 10000.0, {},
                                      fault="binmsg:disconnect:bytes=1000000", samples=2000),
}


def stamps_and_flags(pieces):
    """The sample stamps of a path's pieces and whether any piece says a loss."""
    flagged = any(bool(piece["time"]["dataloss"] or piece["time"]["blockloss"]) for piece in pieces)
    return polled_samples(pieces)[0], flagged


@pytest.mark.parametrize("orchestrator", ["capnp", "http"])
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_every_devices_samples_arrive_once_in_their_turn(core, build_dir, case, orchestrator):
    arguments = [argument for device in case.devices for argument in ("--device", device)]
    if case.fault:
        arguments += ["--fault", case.fault]
    server = QxsimProcess(build_dir / "sim" / "qxsim", *arguments, "--front", orchestrator)
    serials = [device.split(":")[0] for device in case.devices]
    streams = [f"/{serial}/demods/0/sample" for serial in serials]
    caller = Caller(**case.caller)
    gathered = {stream: [] for stream in streams}
    failures = []

    def live():
        return [s for s in streams if not any(s.split("/")[1].upper() in failure for failure in failures)]

    try:
        daq = core.qxDAQServer(server.host, server.orchestrator, 6)
        try:
            # The first device is the first one asked: its kernel is the first binary message connection.
            daq.set([(stream[:-len("/sample")] + "/rate", case.rate) for stream in streams])
            steps = {stream: sample_step(daq, stream) for stream in streams}
            daq.subscribe(streams)
            if case.sync:
                daq.sync()
            # The samples that came, since the loss when a kernel is lost.
            counts = dict.fromkeys(streams, 0)
            deadline = time.monotonic() + DEADLINE
            while (case.fault and not failures) or any(counts[s] < case.samples for s in live()):
                assert time.monotonic() < deadline, f"after {caller.polls} polls: {counts}, failures {failures}"
                try:
                    data = caller.poll(daq)
                except RuntimeError as error:
                    failures.append(str(error))
                    counts = dict.fromkeys(streams, 0)
                    continue
                for key, value in data.items():
                    stream = key.lower()
                    if stream in gathered:
                        pieces = pieces_of(value)
                        gathered[stream] += pieces
                        counts[stream] += sample_count(pieces)
            lost = [s for s in streams if s not in live()]
            if case.fault:
                # Told once, naming the one device whose kernel went; a request to it fails, the others answer.
                assert len(failures) == 1 and len(lost) == 1, failures
                assert re.match(r"Lost connection to the kernel of DEV\d+\.", failures[0]), failures
                with pytest.raises(RuntimeError, match=f"(?i)Lost connection to the kernel of {lost[0].split('/')[1]}"):
                    daq.getDouble(lost[0][:-len("/sample")] + "/rate")
                for stream in live():
                    assert daq.getDouble(stream[:-len("/sample")] + "/rate") == pytest.approx(case.rate)
            else:
                assert failures == []
            daq.unsubscribe("*")
        finally:
            daq.disconnect()
    finally:
        assert server.stop() == 0, server.log()
    for stream in streams:
        stamps, flagged = stamps_and_flags(gathered[stream])
        assert stamps.size > 0, stream
        # Every sample the device made since its first one came, once, one step after the other: on a lost
        # kernel up to the loss.
        np.testing.assert_array_equal(np.diff(stamps), steps[stream], err_msg=stream)
        assert not flagged, stream
