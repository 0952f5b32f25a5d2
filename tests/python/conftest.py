"""Shared fixtures of the Python suite: the build folder, the package, the test-only module and the simulated
data server with its fronts."""

import importlib
import os
import pathlib
import sys

import pytest


@pytest.fixture(scope="session")
def build_dir():
    build = os.environ.get("TOLVA_BUILD_DIR")
    assert build, "TOLVA_BUILD_DIR names the build folder (./dev test sets it)"
    return pathlib.Path(build)


@pytest.fixture(scope="session")
def core():
    return importlib.import_module("tolva.core")


@pytest.fixture(scope="session")
def support(build_dir):
    """The test-only module: node containers, headers and failures from Python descriptions."""
    folder = build_dir / "tests" / "python" / "support"
    assert folder.is_dir(), f"{folder} is not built"
    sys.path.insert(0, str(folder))
    try:
        return importlib.import_module("_tolva_support")
    finally:
        sys.path.remove(str(folder))


def serving(build_dir, arguments):
    """A qxsim process started with `arguments` while the fixture lasts; it has to end cleanly."""
    from qxsim_process import QxsimProcess

    server = QxsimProcess(build_dir / "sim" / "qxsim", *arguments)
    yield server
    assert server.stop() == 0, server.log()


@pytest.fixture(scope="module")
def qxsim(build_dir):
    """The simulated data server on 127.0.0.1: .host, .binmsg, .orchestrator, .pid. Its lock-in dev1234 is on a
    Cap'n Proto kernel of its own, so that the orchestrator front is the road of the kernel's values and
    demodulator records."""
    yield from serving(build_dir, ("--device", "dev1234:VTRLI:capnp"))


@pytest.fixture(scope="module")
def sim(request, build_dir):
    """The test file's simulated data server: qxsim started with the file's QXSIM_ARGUMENTS, or, where the file
    names none, `qxsim`."""
    arguments = getattr(request.module, "QXSIM_ARGUMENTS", None)
    if arguments is None:
        yield request.getfixturevalue("qxsim")
    else:
        yield from serving(build_dir, arguments)


@pytest.fixture(scope="module", params=["binmsg", "orchestrator"])
def front(request, sim):
    """`sim`'s address on each of its fronts in turn, as (host, port): the binary message listener and the
    orchestrator."""
    return sim.host, getattr(sim, request.param)
