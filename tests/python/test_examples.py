"""The examples of examples/ as README tells a user to run them: each against qxsim started with the flags
README names for it, through the binary message front and the orchestrator front at once (a server each, so
that the two runs share no instrument), each checking its own result against the simulator's model (its exit
status within its own tolerance) and printing its figure, which must be the same on both fronts. The C
examples are built from an installed prefix through examples/CMakeLists.txt, as README's quick start builds
the C examples."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

from qxsim_process import QxsimProcess

SOURCE = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = SOURCE / "examples"
RESPONSE = ("--response", "dev1234")
SQUARE = ("--signal", "dev1234/demods/0:square:period=0.1,duty=0.3")
BEATS = ("--signal", "dev1234/demods/0:beat:freq=-156.25", "--signal", "dev1234/demods/1:beat:freq=156.25")
IMPEDANCE = ("--device", "dev7000:JVIA", "--impedance", "dev7000:short:r=0.02")
RF_LOCKIN = ("--device", "dev12000:RHVLI")
FRONTS = ("binmsg", "orchestrator")


def mds(model, first, second, cables=True):
    """Two instruments of one model under the synchronisation firmware, on trigger cables in a ring."""
    flags = ("--device", f"{first}:{model}", "--device", f"{second}:{model}", "--mds-firmware", f"{first},{second}")
    return flags + (("--mds-cable-ring", f"{first},{second}") if cables else ())


# Case: (the example, qxsim's flags, the example's arguments after host and port, a pattern of what it
# prints: the text it matches is the example's figure, the same on both fronts).
CASES = {
    "quickstart.py": ("quickstart.py", (), (), r"/dev1234/demods/0/rate = 1000\.0 samples/s"),
    "quickstart.py (RF lock-in)": ("quickstart.py", RF_LOCKIN, ("--device", "dev12000"),
                                   r"/dev12000/demods/0/rate = 1000\.0 samples/s"),
    "sweep_resonance.py": ("sweep_resonance.py", RESPONSE, (), r"f0 = 100000\.000 Hz, Q = 10\.00000"),
    "daq_trigger.py": ("daq_trigger.py", SQUARE, (), r"5 triggers"),
    "scope_fft.py": ("scope_fft.py", (), (), r"peak at [\d.]+ Hz \(line \d+ of \d+, [\d.]+ Hz apart\), height [\d.]+"),
    "pid_advice.py": ("pid_advice.py", (), (), r"PID bandwidth [\d.]+ Hz"),
    "awg_upload.py": ("awg_upload.py", ("--device", "dev8000:TQAWG8"), (), r"uploaded \d+ bytes"),
    "save_hdf5.py": ("save_hdf5.py", RESPONSE, (), r"\d+ datasets in \S+"),
    "mds_sync.py": ("mds_sync.py", mds("TQAWG8", "dev8001", "dev8002"), (),
                    r"status 2: Synchronization done\. Monitoring\.\.\."),
    "mds_sync.py (two VTR)": ("mds_sync.py", mds("VTRLI", "dev2001", "dev2002"), ("dev2001,dev2002",),
                              r"status 2: Synchronization done\. Monitoring\.\.\."),
    "mds_sync.py (two JV)": ("mds_sync.py", mds("JVIA", "dev3001", "dev3002", cables=False), ("dev3001,dev3002",),
                             r"status 2: Sync Done\. Monitoring\.\.\."),
    "record_edges.py": ("record_edges.py", SQUARE, (), r"6 frames: [^;]*"),
    "zoom_fft.py": ("zoom_fft.py", BEATS, (), r"peak 0\.996 mV at \+156\.25 Hz \(beat at \+156\.25 Hz\)"),
    "device_settings.py": ("device_settings.py", (), (), r"changed to 1234\.5 Hz, loaded back 10000000\.0 Hz"),
    "impedance_compensation.py": ("impedance_compensation.py", IMPEDANCE, (), r"Transfer to device succeeded\."),
    "precompensation.py": ("precompensation.py", ("--device", "dev8000:TQAWG8"), (), r"the line gives the step within 0\S*"),
    "quantum_analyzer.py": ("quantum_analyzer.py", ("--device", "dev8000:VTRQA"), (), r"read +\[[^\]]*\]"),
    "save_formats.py": ("save_formats.py", RESPONSE, (), r"SXM \(numpy\): the same as read\(\)"),
}
# C example: (qxsim's flags, its arguments after host and port, the pattern of its figure).
C_CASES = {
    "sweep_resonance": ("sweep_resonance", RESPONSE, (),
                        r"^11 points from /dev1234/demods/0/sample; at 100000\.0 Hz: x = 0\.0100000 V"),
    "pll_advice": ("pll_advice", (), (), r"^P = \S+"),
    "poll_demodulator": ("poll_demodulator", (), (), r" samples from /dev1234/demods/0/sample$"),
    "poll_demodulator (RF lock-in)": ("poll_demodulator", RF_LOCKIN, ("dev12000",),
                                      r" samples from /dev12000/demods/0/sample$"),
}


def test_every_example_is_run_here():
    assert sorted(p.name for p in EXAMPLES.glob("*.py")) == sorted({c[0] for c in CASES.values()})
    assert sorted(p.stem for p in (EXAMPLES / "c").glob("*.c")) == sorted({c[0] for c in C_CASES.values()})


def run_on_both_fronts(build_dir, flags, program, arguments, env):
    """Runs `program` HOST PORT `arguments` against a qxsim of its own on each front, both at once; the exit
    status and output by front."""
    servers, runs = [], {}
    try:
        for front in FRONTS:
            server = QxsimProcess(build_dir / "sim" / "qxsim", *flags)
            servers.append(server)
            runs[front] = subprocess.Popen([*program, server.host, str(getattr(server, front)), *arguments],
                                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        outputs = {}
        for front, process in runs.items():
            try:
                output, _ = process.communicate(timeout=600)
            except subprocess.TimeoutExpired:
                process.kill()
                output, _ = process.communicate()
            outputs[front] = (process.returncode, output)
        return outputs
    finally:
        for process in runs.values():
            if process.poll() is None:
                process.kill()
                process.wait()
        for server in servers:
            assert server.stop() == 0, server.log()


def check_same_figure(outputs, pattern):
    figures = {}
    for front, (status, output) in outputs.items():
        print(f"== {front}\n{output}")
        assert status == 0, f"{front}: {output}"
        found = re.search(pattern, output, re.MULTILINE)
        assert found, f"{front}: {output}"
        figures[front] = found.group(0)
    assert len(set(figures.values())) == 1, figures


@pytest.mark.parametrize("case", sorted(CASES))
def test_example_on_both_fronts(build_dir, tmp_path, case):
    script, flags, arguments, pattern = CASES[case]
    env = {**os.environ, "PYTHONPATH": str(build_dir / "python"), "HOME": str(tmp_path), "TMPDIR": str(tmp_path)}
    outputs = run_on_both_fronts(build_dir, flags, [sys.executable, str(EXAMPLES / script)], arguments, env)
    check_same_figure(outputs, pattern)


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
    status, output = run(["cmake", "--build", str(folder), "--target", *sorted({c[0] for c in C_CASES.values()})],
                         env=tools)
    assert status == 0, output
    return folder, tools


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, timeout=600, check=False, **kwargs)
    return result.returncode, result.stdout + result.stderr


@pytest.mark.parametrize("case", sorted(C_CASES))
def test_c_example_on_both_fronts(build_dir, c_examples, case):
    folder, tools = c_examples
    program, flags, arguments, pattern = C_CASES[case]
    env = {**tools, "LD_PRELOAD": os.environ.get("LD_PRELOAD", "")}
    check_same_figure(run_on_both_fronts(build_dir, flags, [str(folder / program)], arguments, env), pattern)
