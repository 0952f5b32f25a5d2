"""The module classes of tolva.core and their factories on qxDAQServer: the classes, their
docstrings, the factories, each of which makes its class, and the deprecated creators with
arguments. What a running module shows is in test_module_calls.py."""

import subprocess
import sys
import warnings

import pytest

CLASS_ORDER = [
    "ModuleBase", "RecorderModule", "SweeperModule", "ZoomFFTModule", "DeviceSettingsModule",
    "PidAdvisorModule", "PrecompensationAdvisorModule", "AwgModule", "ImpedanceModule",
    "MultiDeviceSyncModule", "ScopeModule", "DataAcquisitionModule", "QuantumAnalyzerModule",
]
# Factory name: (class, module type).
FACTORIES = {
    "sweep": ("SweeperModule", 0), "zoomFFT": ("ZoomFFTModule", 1), "record": ("RecorderModule", 2),
    "pidAdvisor": ("PidAdvisorModule", 4), "precompensationAdvisor": ("PrecompensationAdvisorModule", 6),
    "deviceSettings": ("DeviceSettingsModule", 5), "awgModule": ("AwgModule", 8),
    "impedanceModule": ("ImpedanceModule", 9), "multiDeviceSyncModule": ("MultiDeviceSyncModule", 10),
    "scopeModule": ("ScopeModule", 11), "dataAcquisitionModule": ("DataAcquisitionModule", 12),
    "quantumAnalyzerModule": ("QuantumAnalyzerModule", 13),
}


def make_and_clear(create, cls):
    """A module of the class, cleared again: this build holds every type the factories name."""
    module = create()
    assert type(module).__name__ == cls
    module.clear()


WARNING = ("Warning: Use of arguments during module creation is deprecated, timeout value "
           "ignored.")


def own_methods(cls):
    return {name for name, value in vars(cls).items() if callable(value) and not name.startswith("_")}


def test_classes_follow_the_server_class_in_order(core):
    from tolva.core import _core

    names = [name for name in vars(_core) if name.endswith("Module") or name in ("ModuleBase", "qxDAQServer")]
    assert names == ["qxDAQServer"] + CLASS_ORDER
    for name in CLASS_ORDER[1:]:
        assert issubclass(getattr(core, name), core.ModuleBase)


def test_module_classes_have_no_constructor(core):
    for name in CLASS_ORDER:
        with pytest.raises(TypeError, match="No constructor defined"):
            getattr(core, name)()


def test_factories_and_their_docstrings(core):
    for factory, (cls, _) in FACTORIES.items():
        doc = getattr(core.qxDAQServer, factory).__doc__.splitlines()
        # Below the signature line pybind11 writes for each overload.
        signature = next(i for i, line in enumerate(doc) if line.lstrip("1. ").startswith(f"{factory}(self"))
        assert doc[signature + 1:signature + 8] == [
            "", f"Create a {cls} object.", "", "This will start a thread for running an asynchronous module.",
            "", "Returns:", "    Created module instance."], factory
    assert not hasattr(core.qxDAQServer, "saveEngine")
    assert not hasattr(core.qxDAQServer, "pllAdvisor")


def test_method_docstrings(core):
    def first_line(cls, method):
        """The docstring's first line below pybind11's signature line, None for an inherited method."""
        if method not in vars(cls):
            return None
        signature, blank, first = getattr(cls, method).__doc__.splitlines()[:3]
        assert signature.startswith(f"{method}(self") and blank == ""
        return first

    assert first_line(core.ModuleBase, "execute") == "Start the module execution."
    assert first_line(core.ModuleBase, "listNodesJSON") == "Returns a json dict of all nodes found at the specified path."
    assert first_line(core.SweeperModule, "execute") == "Start the sweeper./n/nSubscription or unsubscription is not"
    assert first_line(core.DataAcquisitionModule, "execute") == (
        "Start the data acquisition./n/nAfter that command any trigger will start the measurement.")
    assert first_line(core.ScopeModule, "finished") == "Scope module is always running, use progress instead!"
    assert first_line(core.RecorderModule, "save") == "Save measured data to file."
    assert first_line(core.AwgModule, "read") is None
    assert "path: str" in core.DeviceSettingsModule.save.__doc__.splitlines()[0]
    assert first_line(core.DeviceSettingsModule, "save") == "Not relevant for the deviceSettings module."
    # Inherited, not bound again.
    assert first_line(core.PrecompensationAdvisorModule, "execute") is None
    assert own_methods(core.PrecompensationAdvisorModule) == {
        "get", "getInt", "getDouble", "getString", "getStringUnicode", "set", "subscribe", "unsubscribe", "help",
        "listNodes", "listNodesJSON"}
    assert own_methods(core.QuantumAnalyzerModule) == set()
    assert own_methods(core.ModuleBase) == {
        "execute", "trigger", "finished", "finish", "progress", "clear", "read", "get", "getInt", "getDouble",
        "getString", "getStringUnicode", "set", "subscribe", "unsubscribe", "save", "help", "listNodes",
        "listNodesJSON"}


def test_factories_make_their_class(core, qxsim, tmp_path, monkeypatch):
    # Modules that make folders make them in the per-user folder.
    monkeypatch.setenv("HOME", str(tmp_path))
    daq = core.qxDAQServer(qxsim.host, qxsim.binmsg, 6)
    for factory, (cls, _) in FACTORIES.items():
        make_and_clear(getattr(daq, factory), cls)


def test_deprecated_creator_warns_then_creates(core, qxsim, capfd):
    daq = core.qxDAQServer(qxsim.host, qxsim.binmsg, 6)
    capfd.readouterr()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        make_and_clear(lambda: daq.sweep(500), "SweeperModule")
    assert [(w.category, str(w.message)) for w in caught] == [(DeprecationWarning, WARNING)]
    assert capfd.readouterr().err == WARNING + "\n"
    # Warnings as errors stop the creation before anything is made.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning):
            daq.zoomFFT(10)


def test_record_with_arguments_prints_both_lines(build_dir, qxsim):
    script = (
        "import warnings, tolva.core as c\n"
        "warnings.simplefilter('ignore')\n"
        f"d = c.qxDAQServer('{qxsim.host}', {qxsim.binmsg}, 6)\n"
        "try:\n"
        "    d.record(1.0, 500).clear()\n"
        "except c.errors.CoreError as e:\n"
        "    print(e)\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=False,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert result.stderr == (
        WARNING + "\n" + WARNING + "\n"
        "         For duration and flags set 'buffersize' and 'flags' params on the created module.\n")
