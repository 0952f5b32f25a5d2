"""The module examples of examples/ as README tells a user to run them: each against qxsim started with
the flags README names for it, each checking its own result against the simulator's model (its exit
status) and printing its figure, through the binary message front and, where the module works there, the
orchestrator front. The C examples are built from an installed prefix through examples/CMakeLists.txt, as
README's quick start builds the C examples."""

import os
import pathlib
import subprocess
import sys

import pytest

from qxsim_process import QxsimProcess

SOURCE = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = SOURCE / "examples"
RESPONSE = ("--response", "dev1234")
SQUARE = ("--signal", "dev1234/demods/0:square:period=0.1,duty=0.3")
MDS = ("--device", "dev8001:TQAWG8", "--device", "dev8002:TQAWG8", "--mds-firmware", "dev8001,dev8002",
       "--mds-cable-ring", "dev8001,dev8002")
BEATS = ("--signal", "dev1234/demods/0:beat:freq=-156.25", "--signal", "dev1234/demods/1:beat:freq=156.25")
IMPEDANCE = ("--device", "dev7000:JVIA", "--impedance", "dev7000:short:r=0.02")
BOTH = ("binmsg", "orchestrator")
# Through the orchestrator front, which delivers demodulator samples as vector records, the sweeper (and with
# it the impedance module and the sweeps that the save examples save) and the recorder fail with "Unknown
# event type.", the zoom FFT makes no spectrum and reports nothing, the scope module's records come with dt 0
# and the synchronisation times out: those examples run through the binary message front only.
BINMSG = ("binmsg",)

# Example: (qxsim's flags, the fronts it runs through, a piece of what it prints).
CASES = {
    "sweep_resonance.py": (RESPONSE, BINMSG, "f0 = 100000.000 Hz, Q = 10.00000"),
    "daq_trigger.py": (SQUARE, BOTH, "5 triggers"),
    "scope_fft.py": ((), BINMSG, "peak at "),
    "pid_advice.py": ((), BOTH, "PID bandwidth "),
    "awg_upload.py": (("--device", "dev8000:TQAWG8"), BOTH, "checksum 0x"),
    "save_hdf5.py": (RESPONSE, BINMSG, "datasets"),
    "mds_sync.py": (MDS, BINMSG, "status 2: Synchronization done. Monitoring..."),
    "record_edges.py": (SQUARE, BINMSG, "6 frames: "),
    "zoom_fft.py": (BEATS, BINMSG, "peak 0.996 mV at +156.25 Hz (beat at +156.25 Hz)"),
    "device_settings.py": ((), BOTH, "changed to 1234.5 Hz, loaded back 10000000.0 Hz"),
    "impedance_compensation.py": (IMPEDANCE, BINMSG, "Transfer to device succeeded."),
    "precompensation.py": (("--device", "dev8000:TQAWG8"), BOTH, "the line gives the step within 0"),
    "quantum_analyzer.py": (("--device", "dev8000:VTRQA"), BOTH, "read "),
    "save_formats.py": (RESPONSE, BINMSG, "SXM (numpy): the same as read()"),
}
# C example: (qxsim's flags, the fronts, how its output starts).
C_CASES = {
    "sweep_resonance": (RESPONSE, BINMSG, "11 points from /dev1234/demods/0/sample; at 100000.0 Hz: x = 0.0100000 V"),
    "pll_advice": ((), BOTH, "P = "),
}


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=600, check=False, **kwargs)
    return result.returncode, result.stdout + result.stderr


def test_every_module_example_is_run_here():
    assert sorted(p.name for p in EXAMPLES.glob("*.py") if p.name != "quickstart.py") == sorted(CASES)
    assert sorted(p.stem for p in (EXAMPLES / "c").glob("*.c") if p.stem != "poll_demodulator") == sorted(C_CASES)


def run_against_qxsim(build_dir, flags, front, command, env):
    server = QxsimProcess(build_dir / "sim" / "qxsim", *flags)
    try:
        return run([*command, server.host, str(getattr(server, front))], env=env)
    finally:
        assert server.stop() == 0, server.log()


@pytest.mark.parametrize("example, front", [(e, f) for e in sorted(CASES) for f in CASES[e][1]])
def test_module_example_against_qxsim(build_dir, tmp_path, example, front):
    flags, _, printed = CASES[example]
    env = {**os.environ, "PYTHONPATH": str(build_dir / "python"), "HOME": str(tmp_path), "TMPDIR": str(tmp_path)}
    status, output = run_against_qxsim(build_dir, flags, front, [sys.executable, str(EXAMPLES / example)], env)
    print(output)
    assert status == 0, output
    assert printed in output, output


@pytest.fixture(scope="module")
def c_examples(build_dir, tmp_path_factory):
    """The C examples built through examples/CMakeLists.txt against the library installed into a prefix."""
    # The tools that install and build run without the sanitizer preload; the examples run under it.
    tools = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "LD_LIBRARY_PATH")}
    work = tmp_path_factory.mktemp("c_examples")
    prefix = work / "prefix"
    status, output = run(["cmake", "--install", str(build_dir), "--prefix", str(prefix)], env=tools)
    assert status == 0, output
    folder = work / "examples"
    status, output = run(["cmake", "-S", str(EXAMPLES), "-B", str(folder), "-G", "Ninja",
                          f"-DCMAKE_PREFIX_PATH={prefix}"], env=tools)
    assert status == 0, output
    status, output = run(["cmake", "--build", str(folder), "--target", *sorted(C_CASES)], env=tools)
    assert status == 0, output
    return folder, tools


@pytest.mark.parametrize("example, front", [(e, f) for e in sorted(C_CASES) for f in C_CASES[e][1]])
def test_c_example_against_qxsim(build_dir, c_examples, example, front):
    folder, tools = c_examples
    flags, _, start = C_CASES[example]
    env = {**tools, "LD_PRELOAD": os.environ.get("LD_PRELOAD", "")}
    status, output = run_against_qxsim(build_dir, flags, front, [str(folder / example)], env)
    print(output)
    assert status == 0, output
    assert output.startswith(start), output
