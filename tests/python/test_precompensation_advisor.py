"""The precompensation advisor through its Python class against qxsim: the stages checked with numpy
on the module's own initial wave, and a waveform read from the simulated AWG."""

import json

import numpy as np
import pytest

from polling import wait_for

FS = 2.4e9


# The arguments of this file's qxsim, the `sim` fixture of conftest.py.
QXSIM_ARGUMENTS = ("--device", "dev8000:TQAWG8")


@pytest.fixture
def advisor(core, sim):
    daq = core.qxDAQServer(sim.host, sim.binmsg, 6)
    module = daq.precompensationAdvisor()
    yield daq, module
    module.clear()


def wave(module, name):
    """The advisor wave as (grid, x) arrays."""
    (value,) = module.get(f"wave/output/{name}", flat=True).values()
    while isinstance(value, list):
        value = value[-1]
    return np.asarray(value["grid"]), np.asarray(value["x"])


def test_stages_against_numpy(advisor):
    _, module = advisor
    assert type(module).__name__ == "PrecompensationAdvisorModule"
    grid, step = wave(module, "initialwave")
    assert len(step) == 1500 and grid[96] == 0.0 and step[97] == 1.0
    assert module.progress() == 0.5

    # FIR: the first 8 coefficients act on one sample each, the other 32 on two.
    rng = np.random.default_rng(7)
    coefficients = np.round(rng.uniform(-0.5, 0.5, 40) * 2**15) / 2**15
    module.set("fir/coefficients", coefficients)
    module.set("fir/enable", 1)
    module.set("wave/input/source", "impulse")
    _, pulse = wave(module, "initialwave")
    taps = np.concatenate([coefficients[:8], np.repeat(coefficients[8:], 2)])
    _, forward = wave(module, "forwardwave")
    np.testing.assert_allclose(forward, np.convolve(pulse, taps)[: len(pulse)], rtol=0, atol=1e-15)
    assert module.getDouble("latency/value") == pytest.approx((136 + 72) / FS, rel=1e-15)
    module.set("fir/enable", 0)

    # Bounce of 12 samples: forward adds the echo, backward removes it recursively.
    module.set("wave/input/source", "step")
    module.set("bounces/0/delay", 12 / FS)
    module.set("bounces/0/amplitude", -0.25)
    module.set("bounces/0/enable", 1)
    _, forward = wave(module, "forwardwave")
    _, backward = wave(module, "backwardwave")
    echo = np.concatenate([np.zeros(12), step[:-12]])
    np.testing.assert_array_equal(forward, step - 0.25 * echo)
    restored = backward.copy()
    restored[12:] += -0.25 * backward[:-12]
    np.testing.assert_allclose(restored, step, atol=1e-15)


def test_user_vector_resampled(advisor):
    _, module = advisor
    module.set("wave/input/samplingfreq", 2.4e6)
    module.set("wave/input/gain", 2.0)
    module.set("wave/input/offset", 0.5)
    module.set("wave/input/inputvector", np.array([0.0, 1.0]))
    module.set("wave/input/source", "manual")
    assert module.getString("wave/input/statusstring") == "OK"
    assert module.getInt("wave/input/length") == 1001
    grid, x = wave(module, "initialwave")
    np.testing.assert_allclose(x, 0.5 + 2.0 * np.arange(1001) / 1000, atol=1e-12)
    np.testing.assert_allclose(grid, np.arange(1001) / FS, rtol=1e-12)


def test_awg_waveform_readout(advisor):
    daq, module = advisor
    words = np.empty(2 * 300, dtype=np.int16)
    words[0::2] = np.arange(300)
    words[1::2] = -np.arange(300) * 100
    daq.setVector("/dev8000/awgs/0/waveform/waves/1", words.view(np.uint16))
    module.set("device", "dev8000")
    module.set("wave/input/awgindex", 1)
    module.set("wave/input/source", "nodes")
    module.set("wave/input/waveindex", 1)
    descriptors = {"waveforms": [{"channels": "1", "length": "8", "marker_bits": "0"},
                                 {"channels": "2", "length": "300", "marker_bits": "0;0"}]}
    daq.setVector("/dev8000/awgs/0/waveform/descriptors", json.dumps(descriptors))
    wait_for(lambda: len(wave(module, "initialwave")[1]) == 300, "the AWG wave")
    grid, x = wave(module, "initialwave")
    np.testing.assert_array_equal(x, -np.arange(300) * 100 / 32767)
    np.testing.assert_array_equal(grid, np.arange(300) / FS)
    assert module.getInt("wave/input/length") == 300
