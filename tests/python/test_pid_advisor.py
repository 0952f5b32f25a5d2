"""The PID advisor through its Python class against qxsim's lock-in: a calculation whose published
Bode data is checked with numpy against the loop written out here, and requests from two threads."""

import threading

import numpy as np
import pytest

from polling import wait_for

DEVICE = "dev1234"


@pytest.fixture
def advisor(core, qxsim):
    daq = core.qxDAQServer(qxsim.host, qxsim.binmsg, 6)
    module = daq.pidAdvisor()
    yield module
    module.clear()


def wave(module, name):
    """The advisor wave as (grid, x, y) arrays."""
    (value,) = module.get(name, flat=True).values()
    while isinstance(value, list):
        value = value[-1]
    return np.asarray(value["grid"]), np.asarray(value["x"]), np.asarray(value["y"])


def closed_loop(module, f):
    """The lock-in's loop at the frequencies f (Hz): input, 4th-order demodulator, PID, output and a
    unit DUT, each with its dead time, closed at the PID input."""
    s = 2j * np.pi * f
    p, i, d = (module.getDouble(f"pid/{k}") for k in "pid")
    rate = module.getDouble("pid/rate")
    tau = module.getDouble("demod/timeconstant")
    tau_d = max(1 / (2 * np.pi * 1.4e7), module.getDouble("pid/dlimittimeconstant"))
    gain = 2 ** (-0.5 / 4)
    demod = (gain / np.polyval([tau, 1.0], s)) ** 4
    pid = np.polyval([tau_d * p + d, tau_d * i + p, i], s) / np.polyval([tau_d, 1.0, 0.0], s)
    delay = 2e-7 + 1.2e-6 + 0.5 / rate + 2e-7
    loop = demod * pid * np.exp(-s * delay)
    return loop / (1 + loop)


def test_calculation_against_numpy(advisor):
    module = advisor
    assert type(module).__name__ == "PidAdvisorModule"
    module.set("device", DEVICE)
    module.set("calculate", 1)
    assert module.getInt("calculate") == 1 and module.progress()[0] == 0.0
    module.execute()
    wait_for(lambda: module.getInt("calculate") == 0, "the calculation's end")
    assert module.progress()[0] == 1.0
    assert module.getDouble("pid/rate") == 14062500.0
    assert module.getDouble("pid/p") != 1.0 and module.getDouble("pid/d") == 0.0

    grid, x, y = wave(module, "bode")
    assert len(grid) == 500
    response = x + 1j * y
    # The published curve uses a rational stand-in for the dead time: exact enough where the
    # delay's phase is small.
    low = grid <= 1e5
    assert low.sum() > 100
    np.testing.assert_allclose(response[low], closed_loop(module, grid[low]), rtol=1e-6, atol=1e-9)
    bw = module.getDouble("bw")
    # The closed loop falls to -3 dB at the published bandwidth.
    assert abs(abs(closed_loop(module, np.array([bw]))[0]) - 1 / np.sqrt(2)) < 1e-3
    assert module.getInt("targetfail") == int(10000.0 > bw)
    assert module.getInt("stable") == int(module.getDouble("pm") >= 60.0)

    times, values, zeros = wave(module, "step")
    assert len(times) == 250 and times[0] == 0.0 and not zeros.any()
    assert abs(values[-1] - 1.0) < 0.05


def test_bad_values_never_reach_the_results(advisor):
    module = advisor
    module.set("device", DEVICE)
    module.set("auto", 0)
    module.execute()
    module.set("dut/source", "low_pass_1st_order")
    module.set("dut/bw", 0.0)
    module.set("calculate", 1)
    wait_for(lambda: module.getInt("calculate") == 0, "the failed calculation's end")
    with pytest.raises(Exception, match="^The value nan of the module parameter /dut/bw is no number"):
        module.set("dut/bw", float("nan"))
    assert module.getDouble("dut/bw") == 0.0
    grid, _, _ = wave(module, "bode")
    assert len(grid) == 0
    assert module.getDouble("bw") == 0.0 and module.getDouble("progress") == 0.0


def test_calculate_from_two_threads(advisor):
    module = advisor
    module.set("device", DEVICE)
    module.set("auto", 0)
    module.execute()
    failures = []

    def request():
        try:
            module.set("calculate", 1)
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=request) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    wait_for(lambda: module.getInt("calculate") == 0, "the calculation's end")
    # The second set may interrupt the first calculation; a later request then completes.
    if len(wave(module, "bode")[0]) == 0:
        module.set("calculate", 1)
        wait_for(lambda: module.getInt("calculate") == 0, "the repeated calculation's end")
    assert len(wave(module, "bode")[0]) == 500
    assert module.getDouble("progress") == 1.0


def test_a_step_window_of_no_length_gives_numbers(advisor):
    module = advisor
    module.set("device", DEVICE)
    module.set("auto", 0)
    module.set("advancedmode", 1)
    module.set("display/timestart", 0.0)
    module.set("display/timestop", 0.0)
    module.execute()
    module.set("response", 1)
    wait_for(lambda: module.getInt("response") == 0, "the response")
    times, values, _ = wave(module, "step")
    # No time passes in the window: each point holds the loop's output at the step, from a zero state.
    assert len(times) == 250 and not times.any()
    assert np.isfinite(values).all()
    assert module.getDouble("display/timestop") == 0.0


def test_a_failed_calculation_does_not_read_as_done(advisor):
    module = advisor
    module.set("device", DEVICE)
    module.set("auto", 0)
    module.execute()
    module.set("calculate", 1)
    wait_for(lambda: module.getInt("calculate") == 0, "the calculation's end")
    assert module.getDouble("progress") == 1.0
    p = module.getDouble("pid/p")
    # A loop without gain has nothing to fit: the request ends, and its progress does not say it completed.
    module.set("dut/gain", 0.0)
    module.set("calculate", 1)
    wait_for(lambda: module.getInt("calculate") == 0, "the failed calculation's end")
    assert module.getDouble("progress") == 0.0
    assert module.getDouble("pid/p") == p


# The settings of the loop model and of its display: a NaN passes the clamp and would fail every later
# calculation without a word, or publish waves of NaN, so each is refused by name and keeps its value.
MODEL_SETTINGS = ["pid/p", "pid/i", "pid/d", "pid/dlimittimeconstant", "pid/rate", "pid/targetbw",
                  "demod/timeconstant", "dut/delay", "dut/gain", "dut/bw", "dut/fcenter", "dut/damping", "dut/q",
                  "display/freqstart", "display/freqstop", "display/timestart", "display/timestop"]


def test_a_nan_setting_is_refused_and_the_response_follows_the_kept_value(core, advisor):
    module = advisor
    module.set("device", DEVICE)
    module.set("auto", 0)
    # The display's grids are those set.
    module.set("advancedmode", 1)
    module.execute()
    for name in MODEL_SETTINGS:
        kept = module.getDouble(name)
        with pytest.raises(core.errors.CoreError, match=rf"^The value nan of the module parameter /{name} is no "
                                                        r"number: it takes \S+ to \S+\.$"):
            module.set(name, float("nan"))
        assert module.getDouble(name) == kept, name
    module.set("response", 1)
    wait_for(lambda: module.getInt("response") == 0, "the response")
    grid, real, _ = wave(module, "bode")
    assert len(grid) == 500 and np.isfinite(grid).all() and np.isfinite(real).all()
    assert grid[0] == pytest.approx(0.01) and grid[-1] == pytest.approx(10000.0)
    times, values, _ = wave(module, "step")
    assert len(times) == 250 and times[-1] == 60.0 and np.isfinite(values).all()
    assert module.getDouble("bw") > 0.0
