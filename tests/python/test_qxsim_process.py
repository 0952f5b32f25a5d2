"""The server fixture itself: both fronts listen on the loopback ports it reports, and ending it by
its process id ends it cleanly."""

import socket
import subprocess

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


def test_a_port_already_taken_ends_the_process_with_the_port_named(build_dir):
    server = QxsimProcess(build_dir / "sim" / "qxsim")
    try:
        kernel = server.ports["kernels"]["qx"]
        for taken, flags in ((server.binmsg, ["--binmsg-port", str(server.binmsg), "--kernel-port", "0"]),
                             (kernel, ["--binmsg-port", "0", "--kernel-port", str(kernel)])):
            second = subprocess.run([str(build_dir / "sim" / "qxsim"), "--listen", server.host, *flags],
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
            assert second.returncode == 1, second.stderr
            assert second.stdout == ""
            assert second.stderr.startswith("qxsim: cannot listen: "), second.stderr
            assert f"{server.host}:{taken}" in second.stderr
    finally:
        assert server.stop() == 0, server.log()
