"""README's quick start as a new user follows it (examples/quickstart.sh, which `./dev demo` runs): the
Python example, and the C example built from an installed prefix through pkg-config and through
examples/CMakeLists.txt, each run against the simulated data server."""

import os
import pathlib
import subprocess

SOURCE = pathlib.Path(__file__).resolve().parents[2]


def test_readme_quick_start_python_and_c(build_dir):
    # The programs find libtolva.so by the run path the README's commands give them, not by a search
    # path of this process.
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    result = subprocess.run(["bash", str(SOURCE / "examples" / "quickstart.sh"), str(build_dir)],
                            env=env, capture_output=True, text=True, timeout=600, check=False)
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    assert "samples/s" in result.stdout and ", mean x = " in result.stdout, output
    # Both C builds polled samples of the default device's first demodulator.
    assert result.stdout.count("samples from /dev1234/demods/0/sample") == 2, output
    assert result.stdout.rstrip().endswith("quickstart: ok"), output
