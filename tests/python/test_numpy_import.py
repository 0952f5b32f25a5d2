"""The import of tolva.core when numpy cannot be loaded: the message names the interpreter the module was
built for and the one running it, since an interpreter other than the one of the build is the usual
cause."""

import os
import platform
import re
import subprocess
import sys

import pytest


def built_for(build_dir):
    cache = (build_dir / "CMakeCache.txt").read_text()
    return re.search(r"^Python3_EXECUTABLE:[A-Z]*=(.*)$", cache, re.M).group(1)


@pytest.mark.parametrize("name,before,shown", [
    ("python-other", "", "{bin}/python-other"),
    # A path that is no UTF-8 is shown escaped, and the failure stays an ImportError.
    (b"python-\xff", "", "{bin}/python-\\udcff"),
    ("python-other", "import sys; sys.executable = ''; ", "an interpreter that gives no path in sys.executable"),
], ids=["another-path", "undecodable-path", "no-path"])
def test_numpy_failure_names_the_interpreter_built_for_and_the_one_running(build_dir, tmp_path, name, before,
                                                                          shown):
    # Another interpreter: the same program under another path, with a numpy that does not load.
    folder = tmp_path / "bin"
    folder.mkdir()
    other = os.path.join(os.fsencode(folder), os.fsencode(name))
    os.symlink(os.path.realpath(sys.executable), other)
    numpy = tmp_path / "site" / "numpy"
    numpy.mkdir(parents=True)
    (numpy / "__init__.py").write_text("raise ImportError('this numpy is broken on purpose')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(numpy.parent), os.environ.get("PYTHONPATH", "")]))

    result = subprocess.run([other, "-c", before + "import tolva.core"], env=env, capture_output=True, text=True,
                            check=False)

    assert result.returncode != 0, result.stdout + result.stderr
    version = platform.python_version()
    expected = (f"ImportError: Failed to import numpy. Is it installed? This module was built for "
                f"{built_for(build_dir)} (Python {version}) and runs in {shown.format(bin=folder)} "
                f"(Python {version}).")
    assert expected in result.stderr.splitlines(), result.stderr
    # The cause is printed before it.
    assert "this numpy is broken on purpose" in result.stderr


@pytest.mark.parametrize("raised,shown", [
    ("KeyboardInterrupt", "KeyboardInterrupt"),
    ("SystemExit(3)", None),
], ids=["ctrl-c", "exit"])
def test_an_interrupt_during_numpys_import_goes_through_as_it_came(tmp_path, raised, shown):
    # Ctrl-C while numpy loads: numpy is there, the import was interrupted, and the caller gets the interrupt.
    numpy = tmp_path / "site" / "numpy"
    numpy.mkdir(parents=True)
    (numpy / "__init__.py").write_text(f"raise {raised}\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(numpy.parent), os.environ.get("PYTHONPATH", "")]))

    result = subprocess.run([sys.executable, "-c", "import tolva.core"], env=env, capture_output=True, text=True,
                            check=False)

    assert "Failed to import numpy" not in result.stderr, result.stderr
    if shown is None:
        assert result.returncode == 3, result.stderr
    else:
        assert result.stderr.splitlines()[-1] == shown, result.stderr
