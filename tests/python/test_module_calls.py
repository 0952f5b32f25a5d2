"""Module objects at work, through the test-only module's own qxDAQServer and module classes,
whose modules record what reaches them: the checks of a module object, its methods, the
conversions of set(), a module used from two threads and after its server is gone."""

import threading
import time

import numpy as np
import pytest

from polling import DEADLINE

DEAD = "Main tolva.core interface was removed. Calls to module are illegal."


@pytest.fixture
def server(support):
    return support.server


@pytest.fixture
def daq(server, qxsim):
    return server.qxDAQServer(qxsim.host, qxsim.binmsg, 6)


@pytest.fixture
def journal(support):
    support.module_journal()
    return support.module_journal


def test_factories_make_modules_of_their_class(server, daq, journal):
    sweeper = daq.sweep()
    assert type(sweeper) is server.SweeperModule
    assert isinstance(daq.quantumAnalyzerModule(), server.ModuleBase)
    assert journal()[:2] == ["create sweep", "create quantumAnalyzerModule"]


def test_methods_reach_the_module(support, server, daq, journal):
    module = daq.dataAcquisitionModule()
    progress = module.progress()
    assert isinstance(progress, np.ndarray) and progress.dtype == np.float64 and progress.shape == (1,)
    assert progress[0] == 0.5
    module.execute()
    assert "execute" in journal()
    module.set("x", 2.5)
    assert module.getDouble("x") == 2.5
    module.set("text", "gr\u00fc\u00dfe")
    assert module.getString("text") == "gr\u00fc\u00dfe"
    assert module.getStringUnicode("/dataAcquisitionModule/text") == "gr\u00fc\u00dfe"
    module.set("count", True)
    assert module.getInt("count") == 1
    module.set("vector", np.array([1.0, 2.0, 3.0]))
    tree = module.get("vector", flat=True)
    assert list(tree) == ["/vector"]
    np.testing.assert_array_equal(tree["/vector"][0]["vector"], [1.0, 2.0, 3.0])
    assert "/count" in module.listNodes("*")
    assert "/x" in module.listNodesJSON("*")
    assert isinstance(module.read(), dict)


def test_the_real_save_engine_refuses_sets_of_its_read_only_parameters(support, server, daq, journal):
    engine = server.save_engine(daq)
    assert journal() == ["create saveEngine"]
    assert type(engine) is server.SaveEngineModule
    with pytest.raises(support.errors.CoreError, match="^Path savedbytes is read-only.$"):
        engine.set("savedbytes", 1)
    assert engine.getInt("savedbytes") == 0
    assert sorted(engine.listNodes("*")) == ["/directory", "/fileformat", "/queuedchunks", "/savedbytes"]


def test_set_of_pairs_converts_all_before_it_sends(support, daq, journal):
    module = daq.record()
    journal()
    module.set([("count", 1), ("text", "t"), ("x", 2.5)])
    assert journal() == ["set int count 1", "set text text t", "set double x 2.5"]
    with pytest.raises(support.errors.CoreError, match="^Path and value must form a pair in the list.$"):
        module.set([("count", 7), ("x",)])
    assert journal() == []
    assert module.getInt("count") == 1
    module.set([("x", float("nan")), ("count", 3)])
    assert journal() == ["set double x nan", "set int count 3"]


def test_listing_takes_one_positional_flags_value(daq):
    module = daq.scopeModule()
    with pytest.raises(TypeError, match=r"^listNodes\(\) takes 1 optional positional arguments but more were given$"):
        module.listNodes("*", 1, 2)
    with pytest.raises(TypeError, match=r"^listNodesJSON\(\) takes 1 optional positional arguments"):
        module.listNodesJSON("*", 0, 0)
    with pytest.raises(TypeError):
        module.subscribe(["a", "b"])


def test_clear_ends_the_module_once(support, daq):
    module = daq.zoomFFT()
    module.clear()
    with pytest.raises(support.errors.CoreError, match=r"^Illegal handle\.$"):
        module.execute()
    with pytest.raises(support.errors.CoreError, match=r"^Illegal handle\.$"):
        module.set([("x", 1.0)])
    module.clear()


def test_module_outliving_its_server(server, qxsim, support):
    daq = server.qxDAQServer(qxsim.host, qxsim.binmsg, 6)
    module = daq.sweep()
    del daq
    for call in (module.execute, module.clear, module.progress, lambda: module.set([("x", 1.0)]),
                 lambda: module.listNodes("*")):
        with pytest.raises(support.errors.CoreError, match=f"^{DEAD}$"):
            call()
    # A value that fits no kind fails on its own, before the server is looked at.
    with pytest.raises(support.errors.CoreError, match=r"^Illegal number of dimensions in array \(ndim != 1\)$"):
        module.set("x", np.zeros((2, 2)))


def test_two_threads_on_one_module_and_its_server(daq, journal):
    module = daq.pidAdvisor()
    failures = []

    def sets(offset):
        try:
            for i in range(50):
                module.set([("count", offset + i), ("x", float(i))])
                daq.getInt("/dev1234/demods/0/enable")
        except Exception as error:  # noqa: BLE001 - reported below
            failures.append(error)

    threads = [threading.Thread(target=sets, args=(1000 * k,)) for k in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert len([e for e in journal() if e.startswith("set int count")]) == 100


def test_server_goes_while_another_thread_sets(server, qxsim):
    daq = server.qxDAQServer(qxsim.host, qxsim.binmsg, 6)
    module = daq.awgModule()
    outcomes = []
    started = threading.Event()

    def sets():
        # Until the server is gone: the loss comes between two sets or during one.
        deadline = time.monotonic() + DEADLINE
        i = 0
        while time.monotonic() < deadline:
            try:
                module.set([("count", i)])
            except Exception as error:  # noqa: BLE001 - the server went
                outcomes.append(str(error))
                return
            i += 1
            started.set()
        outcomes.append("the sets went on after the server was gone")

    thread = threading.Thread(target=sets)
    thread.start()
    # Once a set went through: the server goes while the sets go on.
    started.wait(DEADLINE)
    del daq
    thread.join()
    assert outcomes == [DEAD]
