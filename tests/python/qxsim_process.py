"""The simulated data server as a child process on the loopback interface.

Started with every port 0 and the Cap'n Proto orchestrator front; the ports come from the JSON
line it prints once it listens. It is ended by its process id (SIGTERM), and closing its standard
input ends it as well, so it never outlives the process that started it."""

import json
import os
import pathlib
import signal
import subprocess
import tempfile

HOST = "127.0.0.1"


class QxsimProcess:
    def __init__(self, executable, *extra_arguments):
        executable = pathlib.Path(executable)
        if not executable.exists():
            raise FileNotFoundError(f"{executable} is not built")
        self._log = tempfile.TemporaryFile()
        command = [str(executable), "--listen", HOST, "--binmsg-port", "0", "--kernel-port", "0",
                   "--front", "capnp", *extra_arguments]
        self._process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=self._log, text=True)
        line = self._process.stdout.readline()
        if not line:
            self._process.wait()
            raise RuntimeError(f"qxsim ended before it listened (status {self._process.returncode}): "
                               f"{self.log()}")
        self.ports = json.loads(line)
        self.host = HOST
        self.binmsg = self.ports["binmsg"]
        self.orchestrator = self.ports["orchestrator"]
        self.pid = self._process.pid

    def log(self):
        self._log.seek(0)
        return self._log.read().decode(errors="replace")

    def stop(self, timeout=60):
        """Ends the server by its process id and returns its exit status."""
        if self._process.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
        try:
            try:
                status = self._process.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                # A server that does not end on request is ended for good, and the caller told.
                os.kill(self.pid, signal.SIGKILL)
                self._process.wait()
                raise
        finally:
            self._process.stdin.close()
            self._process.stdout.close()
            self._log.close()
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
