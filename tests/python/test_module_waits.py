"""Modules set up to wait for something that never comes say so in the log, and go on waiting: a sweep or a
data acquisition without a signal to measure, sources that send nothing (a demodulator or a scope that is
not enabled, a recorder without a trigger node, a lock-in sweep of a demodulator that is not enabled, a zoom
FFT of samples that come as vector records, trigger settings that find nothing whatever comes), and a trigger
type no trigger has is refused at the set; a bit trigger on samples that carry the bits fires without a notice.
Against qxsim's default device dev1234 (VTRLI): demodulator 0 is enabled, demodulator 1 and the scope are
not. A silent source is told after the modules' 5 s; the tests wait up to a generous deadline for the text.
With the log off, as in a default script, the same text comes as a RuntimeWarning from the module's
finished() and progress()."""

import time
import warnings

import pytest

from polling import DEADLINE
from qxsim_process import QxsimProcess

DEMOD0 = "/dev1234/demods/0/sample"
DEMOD1 = "/dev1234/demods/1/sample"


@pytest.fixture
def daq(core, qxsim):
    server = core.qxDAQServer(qxsim.host, qxsim.binmsg, 6)
    yield server
    server.disconnect()


@pytest.fixture
def log(core, support):
    # After tolva.core is loaded: loading it keeps the log off until it is started.
    watch = support.LogWatch()
    yield watch
    del watch


def wait_for_text(log, text):
    """Waits until a log line holds `text`; returns the line."""
    deadline = time.monotonic() + DEADLINE
    while True:
        for line in log.messages():
            if text in line:
                return line
        assert time.monotonic() < deadline, f"no log line holds {text!r}"
        time.sleep(0.01)


def test_a_sweep_without_a_subscription_says_so_and_sweeps_once_one_comes(log, daq):
    sweeper = daq.sweep()
    try:
        for key, value in (("device", "dev1234"), ("gridnode", "oscs/0/freq"), ("start", 1e3), ("stop", 2e3),
                           ("samplecount", 3), ("averaging/sample", 2)):
            sweeper.set(key, value)
        sweeper.execute()
        told = "The sweep has nothing to measure: no signal is subscribed. It goes on waiting."
        wait_for_text(log, told)
        # The first look at the waiting module gives the same notice as a warning.
        with pytest.warns(RuntimeWarning, match=told):
            assert not sweeper.finished() and sweeper.progress() == 0.0
        # Still waiting: a subscription now is swept.
        sweeper.subscribe(DEMOD0)
        deadline = time.monotonic() + DEADLINE
        while not sweeper.finished():
            assert time.monotonic() < deadline, "the sweep did not finish once subscribed"
            time.sleep(0.01)
        (wave,) = sweeper.read(True)[DEMOD0][0]
        assert wave["grid"].tolist() == [1e3, 1.5e3, 2e3]
    finally:
        sweeper.clear()


def sweep_of_demodulator_1(sweeper, daq):
    for key, value in (("device", "dev1234"), ("gridnode", "oscs/0/freq"), ("start", 1e3), ("stop", 2e3),
                       ("samplecount", 3)):
        sweeper.set(key, value)
    sweeper.subscribe(DEMOD1)


def sweep_of_two_demodulators_one_off(sweeper, daq):
    for key, value in (("device", "dev1234"), ("gridnode", "oscs/0/freq"), ("start", 1e3), ("stop", 2e3),
                       ("samplecount", 3), ("endless", 1)):
        sweeper.set(key, value)
    sweeper.subscribe(DEMOD0)
    sweeper.subscribe(DEMOD1)


def acquisition_without_a_signal(module, daq):
    module.set("type", 0)
    # A demodulator sample without a signal is refused: the module has nothing to record.
    try:
        module.subscribe(DEMOD0)
    except Exception as refused:  # noqa: BLE001 - the refusal's class is the module's error class
        assert "The data acquisition module cannot record" in str(refused)
    else:
        raise AssertionError("a demodulator sample without a signal was taken")


def triggered_acquisition(*settings):
    """The set-up of a data acquisition of demodulator 0's x in rows of 10 columns over 0.01 s, triggered as
    `settings` (key, value) say."""
    def setup(module, daq):
        for key, value in (*settings, ("grid/cols", 10), ("duration", 0.01)):
            module.set(key, value)
        module.subscribe(DEMOD0 + ".x")
    return setup


acquisition_triggered_by_demodulator_1 = triggered_acquisition(("triggernode", DEMOD1 + ".x"), ("type", 1),
                                                               ("level", 0.0))
acquisition_on_pulses_no_width_has = triggered_acquisition(("triggernode", DEMOD0 + ".x"), ("type", 3),
                                                           ("pulse/min", 0.01), ("pulse/max", 0.001))
acquisition_tracking_without_the_lowpass = triggered_acquisition(("triggernode", DEMOD0 + ".x"), ("type", 4),
                                                                 ("bandwidth", 0.0))
acquisition_counting_in_no_mode = triggered_acquisition(("triggernode", "/dev1234/cnts/0/sample.value"),
                                                        ("type", 8), ("eventcount/mode", 3))
acquisition_on_a_counters_edges = triggered_acquisition(("triggernode", "/dev1234/cnts/0/sample.value"),
                                                        ("type", 1))


def recorder_on_pulses_no_width_has(module, daq):
    for key, value in (("device", "dev1234"), ("0/triggernode", DEMOD0 + ".x"), ("0/type", 7),
                       ("0/pulse/min", 0.002), ("0/pulse/max", 0.002)):
        module.set(key, value)
    module.subscribe(DEMOD0)


def recorder_tracking_without_the_lowpass(module, daq):
    for key, value in (("device", "dev1234"), ("0/triggernode", DEMOD0 + ".x"), ("0/type", 7),
                       ("0/bandwidth", 0.0)):
        module.set(key, value)
    module.subscribe(DEMOD0)


def recorder_on_no_edge(module, daq):
    for key, value in (("device", "dev1234"), ("0/triggernode", DEMOD0 + ".x"), ("0/type", 1), ("0/edge", 0)):
        module.set(key, value)
    module.subscribe(DEMOD0)


def recorder_without_a_device(module, daq):
    for key, value in (("0/triggernode", DEMOD0 + ".x"), ("0/type", "edge"), ("0/level", 0.0)):
        module.set(key, value)
    module.subscribe(DEMOD0)


def recorder_without_a_trigger_node(module, daq):
    module.set("device", "dev1234")
    module.subscribe(DEMOD0)


def acquisition_without_a_device(module, daq):
    module.set("type", 0)
    module.subscribe(DEMOD0 + ".x")


def acquisition_of_two_demodulators_one_off(module, daq):
    for key, value in (("device", "dev1234"), ("type", 0), ("grid/cols", 10), ("duration", 0.01), ("endless", 1)):
        module.set(key, value)
    module.subscribe(DEMOD0 + ".x")
    module.subscribe(DEMOD1 + ".x")


def recorder_of_two_demodulators_one_off(module, daq):
    for key, value in (("device", "dev1234"), ("0/type", 0), ("0/grid/mode", 4), ("0/grid/cols", 10),
                       ("endless", 1)):
        module.set(key, value)
    module.subscribe(DEMOD0)
    module.subscribe(DEMOD1)


def zoom_fft_of_demodulator_1(module, daq):
    module.set("device", "dev1234")
    module.subscribe(DEMOD1)


def scope_that_is_not_enabled(module, daq):
    daq.setInt("/dev1234/scopes/0/enable", 0)
    module.subscribe("/dev1234/scopes/0/wave")


SILENT = "for 5 s. It goes on waiting."
# One of two subscribed demodulators sends nothing: what is recorded goes without it, and says so.
ONE_OFF = (f"has received no data of its subscribed signal {DEMOD1} for 5 s while its other subscribed signals "
           "sent: what it records holds none of it until it sends.")


# What each set-up waits for: told in the log and, with the log off, as a warning.
WAITS = [
    ("sweep", sweep_of_demodulator_1, f"The sweep has received no data of its subscribed signals {DEMOD1} {SILENT}"),
    ("sweep", sweep_of_two_demodulators_one_off, f"The sweep {ONE_OFF}"),
    ("dataAcquisitionModule", acquisition_without_a_signal,
     "The dataAcquisitionModule has nothing to measure: no signal is subscribed. It goes on waiting."),
    ("dataAcquisitionModule", acquisition_triggered_by_demodulator_1,
     f"The dataAcquisitionModule has received no data of its trigger source {DEMOD1}.x {SILENT}"),
    ("dataAcquisitionModule", acquisition_on_pulses_no_width_has,
     f'The dataAcquisitionModule finds no trigger in its trigger source {DEMOD0}.x: "pulse/min" (0.01 s) is not '
     'below "pulse/max" (0.001 s), so no pulse width lies between them. It goes on waiting.'),
    ("record", recorder_on_pulses_no_width_has,
     f'The trigger finds no trigger in its trigger source {DEMOD0}: "0/pulse/min" (0.002 s) is not below '
     '"0/pulse/max" (0.002 s), so no pulse width lies between them. It goes on waiting.'),
    ("dataAcquisitionModule", acquisition_tracking_without_the_lowpass,
     f'The dataAcquisitionModule finds no trigger in its trigger source {DEMOD0}.x: "bandwidth" is 0 Hz, so the '
     'low-pass is off, and a tracking trigger compares the signal with its low-passed value, which is then the '
     'signal itself. It goes on waiting.'),
    ("dataAcquisitionModule", acquisition_counting_in_no_mode,
     'The dataAcquisitionModule finds no trigger in its trigger source /dev1234/cnts/0/sample.value: '
     '"eventcount/mode" is 3, and an event count triggers only with 1 (every counter sample) or 2 (a counter '
     'that rose). It goes on waiting.'),
    ("dataAcquisitionModule", acquisition_on_a_counters_edges,
     'The dataAcquisitionModule finds no trigger in its trigger source /dev1234/cnts/0/sample.value: "type" 1 has '
     'no trigger in the samples of /dev1234/cnts/0/sample: they trigger with "type" 6 or 8. It goes on waiting.'),
    ("record", recorder_tracking_without_the_lowpass,
     f'The trigger finds no trigger in its trigger source {DEMOD0}: "0/bandwidth" is 0 Hz, so the low-pass is '
     'off, and a tracking trigger compares the signal with its low-passed value, which is then the signal '
     'itself. It goes on waiting.'),
    ("record", recorder_on_no_edge,
     f'The trigger finds no trigger in its trigger source {DEMOD0}: "0/edge" is 0, which selects no edge: 1 takes '
     'rising edges, 2 falling ones, 3 both. It goes on waiting.'),
    ("record", recorder_without_a_device,
     'The trigger has no device time base to cut its frames in: set the parameter "device". It goes on waiting.'),
    ("record", recorder_without_a_trigger_node,
     'The trigger has no trigger source: "0/triggernode" names no node. It goes on waiting.'),
    ("dataAcquisitionModule", acquisition_without_a_device,
     'The dataAcquisitionModule has no device time base to place its triggers and rows in: set the parameter '
     '"device" (or a trigger node on a device). It goes on waiting.'),
    ("dataAcquisitionModule", acquisition_of_two_demodulators_one_off, f"The dataAcquisitionModule {ONE_OFF}"),
    ("record", recorder_of_two_demodulators_one_off, f"The trigger {ONE_OFF}"),
    ("zoomFFT", zoom_fft_of_demodulator_1,
     f"The zoomFFT has received no data of its subscribed signals {DEMOD1} {SILENT}"),
    ("scopeModule", scope_that_is_not_enabled,
     f"The scopeModule has received no data of its subscribed signals /dev1234/scopes/0/wave {SILENT}"),
]
WAIT_IDS = ["sweep-demodulator-off", "sweep-one-of-two-off", "daq-no-signal", "daq-trigger-off",
            "daq-no-pulse-width", "recorder-no-pulse-width", "daq-tracking-no-lowpass", "daq-count-no-mode",
            "daq-counter-edge", "recorder-tracking-no-lowpass", "recorder-no-edge", "recorder-no-device", "recorder-no-trigger-node",
            "daq-no-device", "daq-one-of-two-off", "recorder-one-of-two-off", "zoomfft-demodulator-off", "scope-off"]


# The same notice comes as a warning of finished(), which the test after this one looks at.
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("make, setup, told", WAITS, ids=WAIT_IDS)
def test_a_module_waiting_for_nothing_says_so_and_goes_on_waiting(log, daq, make, setup, told):
    module = getattr(daq, make)()
    try:
        setup(module, daq)
        module.execute()
        wait_for_text(log, told)
        assert not module.finished()
    finally:
        module.finish()
        module.clear()


@pytest.mark.parametrize("make, key", [("dataAcquisitionModule", "type"), ("record", "0/type")])
def test_a_trigger_type_no_trigger_has_is_refused_at_the_set(core, daq, make, key):
    module = getattr(daq, make)()
    try:
        limit = 9 if key == "type" else 8
        for value in (42, -1, limit + 1):
            with pytest.raises(core.errors.CoreError,
                               match=f"^Unknown value {value} of the module parameter /{key}: it takes 0 to {limit}.$"):
                module.set(key, value)
            assert module.getInt(key) == 1
        module.set(key, limit)
        assert module.getInt(key) == limit
    finally:
        module.clear()


def warns_once_of(module, told):
    """Waits until the unfinished module's finished() warns `told`; the same wait is not warned of again."""
    deadline = time.monotonic() + DEADLINE
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        while not any(w.category is RuntimeWarning and str(w.message) == told for w in caught):
            assert time.monotonic() < deadline, f"no warning {told!r}: {[str(w.message) for w in caught]}"
            assert not module.finished()
            time.sleep(0.01)
        # Once per wait.
        count = len(caught)
        module.finished()
        module.progress()
        assert len(caught) == count


@pytest.mark.parametrize("make, setup, told", WAITS, ids=WAIT_IDS)
def test_with_the_log_off_a_wait_for_nothing_is_a_warning_of_finished(core, daq, make, setup, told):
    module = getattr(daq, make)()
    try:
        setup(module, daq)
        module.execute()
        warns_once_of(module, told)
    finally:
        module.finish()
        module.clear()


@pytest.mark.parametrize("make, setup, count, recorded", [
    ("dataAcquisitionModule", acquisition_of_two_demodulators_one_off, "count", DEMOD0 + ".x"),
    ("record", recorder_of_two_demodulators_one_off, "0/count", DEMOD0)], ids=["daq", "recorder"])
def test_a_measurement_that_ends_without_one_of_its_signals_says_so(daq, make, setup, count, recorded):
    module = getattr(daq, make)()
    try:
        setup(module, daq)
        module.set("endless", 0)
        module.set(count, 2)
        module.execute()
        deadline = time.monotonic() + DEADLINE
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            while not module.finished():
                assert time.monotonic() < deadline, "the measurement did not end"
                time.sleep(0.01)
            module.finished()
        name = "trigger" if make == "record" else make
        told = (f"The {name} finished without data of its subscribed signal {DEMOD1}: it sent nothing during the "
                "measurement.")
        warned = [str(w.message) for w in caught if w.category is RuntimeWarning]
        # The data acquisition module holds its rows for a signal that has sent nothing yet up to the lag bound
        # (5 s of device time: it may come late), so the wait's notice may come first.
        assert warned[-1] == told and set(warned[:-1]) <= {f"The {name} {ONE_OFF}"}, warned
        result = module.read(True)
        assert len(result[recorded]) == 2
        assert not any(path.startswith(DEMOD1) for path in result)
    finally:
        module.clear()


@pytest.fixture(params=["binmsg", "orchestrator"])
def rf_daq(core, build_dir, request):
    # The sweeper's lock-in engine serves the RF lock-in; qxsim enables its demodulator 0 alone.
    server = QxsimProcess(build_dir / "sim" / "qxsim", "--device", "dev2345:RHVLI")
    try:
        daq = core.qxDAQServer(server.host, getattr(server, request.param), 6)
        yield daq
        daq.disconnect()
    finally:
        assert server.stop() == 0, server.log()


def test_a_lock_in_sweep_of_a_demodulator_that_is_not_enabled_warns_with_the_log_off(rf_daq):
    silent = "/dev2345/demods/1/sample"
    sweeper = rf_daq.sweep()
    try:
        for key, value in (("gridnode", "/dev2345/oscs/0/freq"), ("start", 90e3), ("stop", 110e3),
                           ("samplecount", 3)):
            sweeper.set(key, value)
        sweeper.subscribe(silent)
        sweeper.execute()
        warns_once_of(sweeper, f"The sweep has received no data of its subscribed signals {silent} {SILENT}")
        assert sweeper.progress() == 0.0
    finally:
        sweeper.finish()
        sweeper.clear()


@pytest.fixture
def orchestrator_daq(core, qxsim):
    server = core.qxDAQServer(qxsim.host, qxsim.orchestrator, 6)
    yield server
    server.disconnect()


def says_once_and_waits(log, module, subscribe, settings, told):
    """Runs `module` with `settings` on the subscription `subscribe`: the log says `told` once, and the module goes
    on waiting."""
    try:
        for key, value in settings:
            module.set(key, value)
        module.subscribe(subscribe)
        module.execute()
        wait_for_text(log, told)
        assert not module.finished()
        assert sum(told in line for line in log.messages()) == 1
    finally:
        module.finish()
        module.clear()


# The orchestrator front streams demodulator samples as the kernel's records, which carry no DIO bits and no
# trigger bits of their own: a digital or a hardware trigger on them would wait in silence for ever.
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("kind, source", [(2, DEMOD0 + ".dio"), (6, DEMOD0 + ".trigin1")], ids=["digital", "hardware"])
def test_a_bit_trigger_on_the_kernels_records_says_that_it_cannot_fire(log, orchestrator_daq, kind, source):
    settings = (("device", "dev1234"), ("triggernode", source), ("type", kind), ("grid/cols", 10), ("duration", 0.01))
    told = (f"The dataAcquisitionModule finds no digital or hardware trigger in its trigger source {source}: its "
            "samples come as records without DIO and trigger bits. It goes on waiting.")
    says_once_and_waits(log, orchestrator_daq.dataAcquisitionModule(), DEMOD0 + ".x", settings, told)


@pytest.fixture(scope="module")
def bits_daq(core, build_dir):
    """The binary front of a qxsim whose demodulator 0 carries a square with DIO value 5 and trigger bits 4 while
    it is high."""
    server = QxsimProcess(build_dir / "sim" / "qxsim",
                          "--signal", "dev1234/demods/0:square:period=0.1,dio=5,trigbits=4")
    daq = core.qxDAQServer(server.host, server.binmsg, 6)
    yield daq
    daq.disconnect()
    assert server.stop() == 0, server.log()


# The binary front's demodulator samples carry the bits: the same triggers fire there, without that notice.
@pytest.mark.parametrize("kind, source", [(2, DEMOD0 + ".dio"), (6, DEMOD0 + ".trigin1")], ids=["digital", "hardware"])
def test_a_bit_trigger_on_samples_with_bits_fires_without_a_notice(log, bits_daq, kind, source):
    module = bits_daq.dataAcquisitionModule()
    try:
        for key, value in (("device", "dev1234"), ("triggernode", source), ("type", kind), ("grid/cols", 10),
                           ("duration", 0.01), ("count", 2)):
            module.set(key, value)
        module.subscribe(DEMOD0 + ".x")
        module.execute()
        deadline = time.monotonic() + DEADLINE
        while not module.finished():
            assert time.monotonic() < deadline, module.progress()[0]
            time.sleep(0.05)
        assert not [line for line in log.messages() if "finds no digital or hardware trigger" in line]
    finally:
        module.finish()
        module.clear()


# The zoom FFT makes its spectra of demodulator samples only; the orchestrator front sends them as the kernel's
# records.
@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_a_zoom_fft_of_the_kernels_records_says_that_it_makes_no_spectrum(log, orchestrator_daq):
    told = (f"The zoomFFT makes no spectrum of {DEMOD0}: its samples come as demodulator vector records, which it "
            "does not take. It goes on waiting.")
    says_once_and_waits(log, orchestrator_daq.zoomFFT(), DEMOD0, (("device", "dev1234"),), told)


def test_a_read_of_a_zoom_fft_that_can_make_no_spectrum_says_why(orchestrator_daq):
    """A script that only reads hears the same warning from read(), not 60 s of silence."""
    told = (f"The zoomFFT makes no spectrum of {DEMOD0}: its samples come as demodulator vector records, which it "
            "does not take. It goes on waiting.")
    zoom = orchestrator_daq.zoomFFT()
    try:
        zoom.set("device", "dev1234")
        zoom.subscribe(DEMOD0)
        zoom.execute()
        heard = []
        deadline = time.monotonic() + DEADLINE
        while told not in heard:
            assert time.monotonic() < deadline, heard
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                assert DEMOD0 not in zoom.read(True)
            heard += [str(w.message) for w in caught if w.category is RuntimeWarning]
            time.sleep(0.05)
        # Once a wait: the next read says nothing more.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            zoom.read(True)
        assert not [w for w in caught if told in str(w.message)]
    finally:
        zoom.finish()
        zoom.clear()
