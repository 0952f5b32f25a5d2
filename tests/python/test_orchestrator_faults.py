"""A device's kernel lost mid-stream on the orchestrator front (the simulated data server closes
dev1234's kernel connection after the first bytes of its stream): the next poll says so once,
naming the device; the polls after it serve the other device; requests for the lost device go on
failing, while those for the other device and those over all devices are answered."""

import time

import pytest

from polling import DEADLINE, poll_until
from qxsim_process import QxsimProcess

LOST, KEPT = "dev1234", "dev5678"
SAMPLES = [f"/{device}/demods/0/sample" for device in (LOST, KEPT)]


@pytest.fixture
def server(build_dir):
    # The hello, the session's first answers and a few steps of the stream fit in the bytes before
    # the kernel closes.
    process = QxsimProcess(build_dir / "sim" / "qxsim", "--device", f"{LOST}:VTRLI:capnp", "--device", f"{KEPT}:VTRLI:capnp",
                           "--fault", f"{LOST}:disconnect:bytes=30000")
    yield process
    assert process.stop() == 0, process.log()


def test_a_device_kernel_lost_mid_stream_is_told_once_and_the_other_device_goes_on(core, server):
    daq = core.qxDAQServer(server.host, server.orchestrator, 6)
    daq.subscribe(SAMPLES)
    told = None
    stop = time.monotonic() + DEADLINE
    while told is None and time.monotonic() < stop:  # the loss comes after a few steps of the stream
        try:
            daq.poll(0.05, 100, flat=True)
        except core.errors.CoreError as error:
            told = error
    assert told is not None, f"no poll told of the lost kernel in {DEADLINE:g} s"
    assert told.code == 0x8000
    assert "Lost connection to the kernel of DEV1234." in str(told) and "DEV5678" not in str(told)

    # Told once: the polls after it return the other device's samples (poll_until fails on an error).
    poll_until(daq, SAMPLES[1])

    for request in (lambda: daq.getDouble(f"/{LOST}/demods/0/rate"), lambda: daq.subscribe(SAMPLES[0])):
        for _ in range(2):
            with pytest.raises(core.errors.CoreError, match="^Lost connection to the kernel of DEV1234. "):
                request()
    assert daq.getDouble(f"/{KEPT}/demods/0/rate") > 0
    # Over all devices: the kernels still connected answer.
    assert f"/{KEPT}/demods/0/rate" in daq.listNodes("/dev*/demods/0/rate")
    daq.unsubscribe("*")
    daq.disconnect()
