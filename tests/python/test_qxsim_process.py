"""The server fixture itself: both fronts listen on the loopback ports it reports, and ending it by
its process id ends it cleanly."""

import socket

from qxsim_process import QxsimProcess


def test_fronts_listen_and_stop_ends_the_process(build_dir):
    server = QxsimProcess(build_dir / "sim" / "qxsim")
    try:
        assert server.binmsg != server.orchestrator
        for port in (server.binmsg, server.orchestrator):
            with socket.create_connection((server.host, port), timeout=10):
                pass
    finally:
        assert server.stop() == 0, server.log()
    for port in (server.binmsg, server.orchestrator):
        probe = socket.socket()
        try:
            assert probe.connect_ex((server.host, port)) != 0
        finally:
            probe.close()
