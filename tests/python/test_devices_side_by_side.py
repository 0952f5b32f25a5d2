"""Three lock-ins streamed by one session over both fronts. On the orchestrator front each has a binary message
kernel of its own (the road the orchestrator names for a VTR), polled by the session itself: every device's
samples arrive, none lost, and a data acquisition module over two of the devices fills every signal."""

import numpy as np

from polling import poll_until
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
    paths = [stream + ".x" for stream in STREAMS[:2]]
    try:
        configure(module, (("device", DEVICES[0]), ("type", 0), ("grid/cols", 50), ("duration", 0.1),
                           ("count", 2)))
        for path in paths:
            module.subscribe(path)
        module.execute()
        wait_finished([module])
        result = module.read(True)
    finally:
        module.clear()
        daq.disconnect()
    for path in paths:
        found = grids(result, path)
        assert len(found) == 2, path
        for header, stamps, values in found:
            assert header["flags"] & FINISHED, path
            assert np.all(stamps > 0) and np.all(np.isfinite(values)), path
