"""The module examples of examples/ as README tells a user to run them: each against qxsim started with
the flags README names for it, each checking its own result against the simulator's model (its exit
status) and printing its figure. The C sweep example is built from an installed prefix through
examples/CMakeLists.txt, as README's quick start builds the C examples."""

import os
import pathlib
import subprocess
import sys

import pytest

from qxsim_process import QxsimProcess

SOURCE = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = SOURCE / "examples"
RESPONSE = ("--response", "dev1234")
MDS = ("--device", "dev8001:TQAWG8", "--device", "dev8002:TQAWG8", "--mds-firmware", "dev8001,dev8002",
       "--mds-cable-ring", "dev8001,dev8002")

# Example: (qxsim's flags, a piece of what it prints).
CASES = {
    "sweep_resonance.py": (RESPONSE, "f0 = 100000.000 Hz, Q = 10.00000"),
    "daq_trigger.py": (("--signal", "dev1234/demods/0:square:period=0.1,duty=0.3"), "5 triggers"),
    "scope_fft.py": ((), "peak at "),
    "pid_advice.py": ((), "PID bandwidth "),
    "awg_upload.py": (("--device", "dev8000:TQAWG8"), "checksum 0x"),
    "save_hdf5.py": (RESPONSE, "datasets"),
    "mds_sync.py": (MDS, "status 2: Synchronization done. Monitoring..."),
}


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=600, check=False, **kwargs)
    return result.returncode, result.stdout + result.stderr


def test_every_module_example_is_run_here():
    assert sorted(p.name for p in EXAMPLES.glob("*.py") if p.name != "quickstart.py") == sorted(CASES)


@pytest.mark.parametrize("example", sorted(CASES))
def test_module_example_against_qxsim(build_dir, tmp_path, example):
    flags, printed = CASES[example]
    server = QxsimProcess(build_dir / "sim" / "qxsim", *flags)
    try:
        env = {**os.environ, "PYTHONPATH": str(build_dir / "python"), "HOME": str(tmp_path),
               "TMPDIR": str(tmp_path)}
        status, output = run([sys.executable, str(EXAMPLES / example), server.host, str(server.binmsg)], env=env)
    finally:
        assert server.stop() == 0, server.log()
    print(output)
    assert status == 0, output
    assert printed in output, output


def test_c_sweep_example_decodes_the_wave_records(build_dir, tmp_path):
    # The tools that install and build run without the sanitizer preload; the example runs under it.
    preload = os.environ.get("LD_PRELOAD", "")
    tools = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "LD_LIBRARY_PATH")}
    prefix = tmp_path / "prefix"
    status, output = run(["cmake", "--install", str(build_dir), "--prefix", str(prefix)], env=tools)
    assert status == 0, output
    folder = tmp_path / "examples"
    status, output = run(["cmake", "-S", str(EXAMPLES), "-B", str(folder), "-G", "Ninja",
                          f"-DCMAKE_PREFIX_PATH={prefix}"], env=tools)
    assert status == 0, output
    status, output = run(["cmake", "--build", str(folder), "--target", "sweep_resonance"], env=tools)
    assert status == 0, output

    server = QxsimProcess(build_dir / "sim" / "qxsim", *RESPONSE)
    try:
        status, output = run([str(folder / "sweep_resonance"), server.host, str(server.binmsg)],
                             env={**tools, "LD_PRELOAD": preload})
    finally:
        assert server.stop() == 0, server.log()
    print(output)
    assert status == 0, output
    assert output.startswith("11 points from /dev1234/demods/0/sample; at 100000.0 Hz: x = 0.0100000 V"), output
