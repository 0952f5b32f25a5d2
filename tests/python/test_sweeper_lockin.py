"""The sweeper's lock-in engine through tolva.core against qxsim's RF lock-in, over both fronts (the binary
message listener delivers demodulator samples, the orchestrator's kernel delivers RF demodulator vector records):
the demodulator shows the response model (f0 100 kHz, Q 10, A 0.01) behind its filter, and the recorded waves
follow it."""

import math
import re

import pytest

from polling import wait_for

DEMOD = "/dev2345/demods/0/sample"


# The arguments of this file's qxsim, the `sim` fixture of conftest.py.
QXSIM_ARGUMENTS = ("--device", "dev2345:RHVLI", "--device", "dev1234:VTRLI", "--seed", "3")


@pytest.fixture
def sweeper(core, front):
    daq = core.qxDAQServer(*front, 6)
    module = daq.sweep()
    yield module
    module.clear()
    daq.disconnect()


def model(f):
    return 0.01 / complex(1.0, 10.0 * (f / 100e3 - 100e3 / f))


def configure(sweeper, **extra):
    settings = {"gridnode": "/dev2345/oscs/0/freq", "start": 90e3, "stop": 110e3, "samplecount": 3,
                "averaging/sample": 20, "averaging/time": 0.0, "averaging/tc": 0.0, "settling/inaccuracy": 1e-6}
    settings.update(extra)
    for name, value in settings.items():
        sweeper.set(name, value)


def test_loops_record_the_resonator(sweeper):
    configure(sweeper, loopcount=3)
    assert sweeper.getString("device") == "dev2345"
    sweeper.subscribe(DEMOD)
    sweeper.execute()
    wait_for(sweeper.finished, "the sweep to finish")
    assert sweeper.progress() == 1.0
    recordings = sweeper.read(True)[DEMOD]
    assert len(recordings) == 3
    for (wave,) in recordings:
        assert wave["grid"].tolist() == [90e3, 100e3, 110e3]
        assert wave["frequency"].tolist() == wave["grid"].tolist()
        for f, x, y in zip(wave["grid"], wave["x"], wave["y"]):
            assert math.isclose(x, model(f).real, abs_tol=1e-6)
            assert math.isclose(y, model(f).imag, abs_tol=1e-6)
    assert DEMOD not in sweeper.read(True)


def test_without_history_a_read_still_has_the_newest_recording(sweeper):
    configure(sweeper, historylength=0, loopcount=2)
    sweeper.subscribe(DEMOD)
    sweeper.execute()
    wait_for(sweeper.finished, "the sweep to finish")
    assert len(sweeper.read(True)[DEMOD]) == 1


def test_finish_mid_sweep_moves_the_unfinished_recording_out(sweeper):
    configure(sweeper, endless=1)
    sweeper.subscribe(DEMOD)
    sweeper.execute()
    wait_for(lambda: sweeper.progress() > 0.0, "the sweep to start")
    sweeper.finish()
    assert len(sweeper.read(True)[DEMOD]) >= 1
    assert DEMOD not in sweeper.read(True)


@pytest.mark.parametrize("start, stop, samplecount", [(2000.0, 2000.0, 4), (90e3, 110e3, 5)])
def test_a_binary_scan_files_every_point_in_a_slot_of_its_own(sweeper, start, stop, samplecount):
    """Scan 1 visits the grid in binary order and files each point at its place on the ascending axis; points of
    one value keep their visiting order, so that none overwrites another."""
    configure(sweeper, start=start, stop=stop, samplecount=samplecount, scan=1)
    sweeper.subscribe(DEMOD)
    sweeper.execute()
    wait_for(sweeper.finished, "the sweep to finish")
    ((wave,),) = sweeper.read(True)[DEMOD]
    grid = [start + (stop - start) * i / (samplecount - 1) for i in range(samplecount)]
    assert wave["grid"].tolist() == pytest.approx(grid, rel=1e-12)
    assert all(count > 0 for count in wave["count"])
    for f, x, y in zip(grid, wave["x"], wave["y"]):
        assert math.isclose(x, model(f).real, abs_tol=1e-6)
        assert math.isclose(y, model(f).imag, abs_tol=1e-6)


def test_refusals(core, sweeper):
    sweeper.set("device", "dev2345")
    with pytest.raises(core.errors.CoreError, match="^The sweep does not support the device type: VTRLI.$"):
        sweeper.subscribe("/dev1234/demods/0/sample")
    with pytest.raises(core.errors.CoreError, match="^The sweeper only supports demodulator data.$"):
        sweeper.subscribe("/dev2345/oscs/0/freq")
    sweeper.set("start", float("nan"))
    with pytest.raises(core.errors.CoreError, match="^Sweep start and stop values must be finite.$"):
        sweeper.execute()
    sweeper.set("sincfilter", 1)  # accepted, without effect
    assert sweeper.getInt("sincfilter") == 1


def test_a_refused_device_list_leaves_the_running_sweep_as_it_was(core, sweeper):
    configure(sweeper, samplecount=40)
    sweeper.subscribe(DEMOD)
    sweeper.execute()
    sweeper.set("device", "")
    with pytest.raises(core.errors.CoreError, match="^One or more device serials in device list '' is ill-formed$"):
        sweeper.getString("device")
    assert sweeper.getString("device") == "dev2345"
    wait_for(sweeper.finished, "the sweep to finish after the refused device list")
    (wave,) = sweeper.read(True)[DEMOD][0]
    assert wave["grid"].size == 40
    for f, x in zip(wave["grid"], wave["x"]):
        assert math.isclose(x, model(f).real, abs_tol=1e-6)




def test_an_absent_device_is_refused_by_its_name(core, sweeper):
    # The binary message front finds no type node of the device, the orchestrator no kernel of it: either way
    # the refusal names the device, not a node of it.
    with pytest.raises(core.errors.CoreError) as refused:
        sweeper.set("device", "dev9999")
    text = str(refused.value)
    assert "dev9999" in text and "/features/" not in text, text


# The narrowest bandwidth a fixed bandwidth can give: the longest time constant of the RHV filter (a 30-bit
# mantissa at 2 GHz / 40) at order 8, whose noise-equivalent bandwidth is 0.329039104803442 / (2 pi tc).
LONGEST_TC = 1073741823.5 / (2e9 / 40)
NARROWEST = 0.329039104803442 / (2 * math.pi * LONGEST_TC)
UNUSABLE = (r"^Unusable value {} of the module parameter /bandwidth: with /bandwidthcontrol 1 \(fixed\) it takes a "
            r"finite bandwidth of ([0-9.e-]+) Hz or more\.$")

# (settings first, key set, value, what the refused set leaves: key and value)
BANDWIDTH_REFUSALS = [
    ({"bandwidthcontrol": 1}, "bandwidth", 0.0, "0", ("bandwidth", 100.0)),
    ({"bandwidthcontrol": 1}, "bandwidth", -5.0, "-5", ("bandwidth", 100.0)),
    ({"bandwidthcontrol": 1}, "bandwidth", 1e-6, "1e-06", ("bandwidth", 100.0)),
    ({"bandwidthcontrol": 1}, "bandwidth", float("nan"), "nan", ("bandwidth", 100.0)),
    ({"bandwidth": 0.0}, "bandwidthcontrol", 1, "0", ("bandwidthcontrol", 2)),
]


@pytest.mark.parametrize("before, key, value, shown, kept", BANDWIDTH_REFUSALS)
def test_a_fixed_bandwidth_the_filters_cannot_give_is_refused(core, sweeper, before, key, value, shown, kept):
    configure(sweeper)
    for name, setting in before.items():
        sweeper.set(name, setting)
    with pytest.raises(core.errors.CoreError, match=UNUSABLE.format(shown)) as refused:
        sweeper.set(key, value)
        sweeper.getInt("bandwidthcontrol")
    told = float(re.match(UNUSABLE.format(shown), str(refused.value)).group(1))
    assert told == pytest.approx(NARROWEST, rel=1e-5)
    kept_key, kept_value = kept
    assert sweeper.getDouble(kept_key) == kept_value


def test_a_fixed_bandwidth_just_above_the_narrowest_is_taken(sweeper):
    configure(sweeper, bandwidthcontrol=1, bandwidth=1.01 * NARROWEST)
    assert sweeper.getInt("bandwidthcontrol") == 1
    assert sweeper.getDouble("bandwidth") == pytest.approx(1.01 * NARROWEST)
