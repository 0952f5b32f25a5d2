"""Faults of the binary message front seen through the Python face, against the simulated data server."""

import numpy as np
import pytest

DEVICE = "dev1234"


def test_a_refused_vector_write_fails_alone(core, qxsim):
    daq = core.qxDAQServer(qxsim.host, qxsim.binmsg, 6)
    try:
        clockbase = daq.getDouble(f"/{DEVICE}/clockbase")
        # An integer node takes no vector: each of its ~2000 blocks is refused, most of them after the
        # write has already failed.
        with pytest.raises(core.errors.CoreError):
            daq.setVector(f"/{DEVICE}/cpus/0/program", np.zeros(2_000_000, np.uint8))
        assert [daq.getDouble(f"/{DEVICE}/clockbase") for _ in range(30)] == [clockbase] * 30
    finally:
        daq.disconnect()
