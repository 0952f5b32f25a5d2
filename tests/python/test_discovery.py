"""qxDiscovery: the class, its failures, the discovery dict and the debug log; searches with the fixed
discovery ports run in a child interpreter inside a private network namespace whose only interface is
loopback, where a responder on 127.0.0.1:8019 is the only peer.

Run as a script, this file is that child: `test_discovery.py STEP ARGS` brings loopback up and prints
what the step returns as JSON; `test_discovery.py respond SCRIPT` is the responder."""

import fcntl
import json
import os
import pathlib
import select
import shutil
import socket
import struct
import subprocess
import sys
import threading
import uuid

import pytest

DISCOVERY_PORT = 8019
DICT_KEYS = ["timestamp", "deviceid", "devicetype", "serveraddress", "serverport", "apilevel", "serverversion",
             "minclientrev", "discoverable", "interfaces", "connected", "available", "owner", "status",
             "statusflags", "options", "firmwarerev", "minserverrev"]

# Two data servers that both see DEV10 and DEV2; DEV2 is connected to "east".
TWO_SERVERS = [
    '{"request":"qx-discovery-answer","version":"3","id":"$ID","servers":[{"uid":"west","type":"DataServer",'
    '"devices":[{"serial":"DEV10","type":"VTRLI","interfaces":["1GbE"]},'
    '{"serial":"DEV2","type":"JVLI","interfaces":["1GbE"]}]}]}',
    '{"request":"qx-discovery-answer","version":"3","id":"$ID","servers":[{"uid":"east","type":"dataserver",'
    '"port":8004,"serverVersion":"24.10","minClientRev":5,"devices":['
    '{"serial":"DEV2","type":"JVLI","interfaces":["PCIe"],"connected":"PCIe","connectedServerUid":"east",'
    '"owner":"ann","status":"free","options":"MF\\nPID","firmwareRev":71234}]}]}',
]

# One data server that lists DEV7 among entries that name no device: a serial that is an object, a number, null
# or empty, none at all, and serials with a line feed or a NUL within.
ODD_SERIALS = [
    '{"request":"qx-discovery-answer","version":"3","id":"$ID","servers":[{"uid":"odd","type":"DataServer",'
    '"devices":[{"serial":{"serial":"DEV6"}},{"serial":6},{"serial":null},{"serial":""},{"type":"JVLI"},'
    '{"serial":"DEV8\\nDEV9"},{"serial":"DEV8\\u0000X"},{"serial":"DEV7","type":"JVLI"}]}]}',
]


# --- the child's side -----------------------------------------------------------------------------

def bring_loopback_up():
    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    layout = "16sh22x"  # struct ifreq: the name, then the flags in the union
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack(layout, fcntl.ioctl(s, siocgifflags, struct.pack(layout, b"lo", 0)))[1]
        fcntl.ioctl(s, siocsifflags, struct.pack(layout, b"lo", flags | iff_up))


def answer_requests(sock, script, requests, stop_fd):
    """Answers every request on `sock` with the script, "$ID" replaced by the request's id, until
    `stop_fd` becomes readable; each request's text is appended to `requests`."""
    while True:
        ready, _, _ = select.select([sock, stop_fd], [], [])
        if stop_fd in ready:
            return
        text, sender = sock.recvfrom(65536)
        try:
            request_id = json.loads(text)["id"]
        except (ValueError, KeyError, TypeError):
            request_id = ""
        for datagram in script:
            sock.sendto(datagram.replace("$ID", request_id).encode(), sender)
        requests.append(text.decode(errors="replace"))


def respond(script):
    """The responder process: ready once bound, each request's text on a line, ends with its stdin."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", DISCOVERY_PORT))
        print("ready", flush=True)

        class Lines(list):
            def append(self, text):
                print(json.dumps(text), flush=True)

        answer_requests(sock, script, Lines(), sys.stdin)


class ResponderProcess:
    """A responder in a process of its own, so that it answers whatever this interpreter is doing."""

    def __init__(self, script):
        self.process = subprocess.Popen([sys.executable, __file__, "respond", json.dumps([script])],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline() == "ready\n"

    def stop(self):
        """Ends the responder and returns the requests it received."""
        out, _ = self.process.communicate(timeout=60)
        return [json.loads(line) for line in out.splitlines()]


def step_nothing_answers():
    from tolva import core

    d = core.qxDiscovery()
    return {"all": d.findAll(), "id": d.find("dev3005"), "record": d.get("DEV3005")}


def step_two_servers():
    from tolva import core

    responder = ResponderProcess(TWO_SERVERS)
    d = core.qxDiscovery()
    found_all = d.findAll()
    listed = d.get("dev2")
    found = d.find("dev10")
    return {"all": found_all, "listed": listed, "id": found, "record": d.get("DEV10"),
            "requests": responder.stop()}


def step_odd_serials():
    from tolva import core

    responder = ResponderProcess(ODD_SERIALS)
    found_all = core.qxDiscovery().findAll()
    responder.stop()
    return {"all": found_all}


def step_search_holds_interpreter_lock():
    # A responder that is a thread of this interpreter receives the request at once, but answers only
    # once it gets the interpreter lock, which the search keeps to its end: nothing is heard.
    from tolva import core

    requests = []
    stop_read, stop_write = os.pipe()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", DISCOVERY_PORT))
        thread = threading.Thread(target=answer_requests, args=(sock, TWO_SERVERS, requests, stop_read))
        thread.start()
        try:
            found = core.qxDiscovery().findAll()
        finally:
            os.write(stop_write, b"x")
            thread.join()
    return {"all": found, "requests": len(requests)}


# --- the test's side ------------------------------------------------------------------------------

def in_private_network(step):
    """Runs a step of this file in a child interpreter inside a private user and network namespace and
    returns its result; skips where no such namespace can be made."""
    probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True, check=False)
    if probe.returncode != 0:
        pytest.skip("no private network namespace can be made here (unshare -rn failed): "
                    + probe.stderr.decode(errors="replace").strip())
    result = subprocess.run(["unshare", "-rn", sys.executable, __file__, step, "[]"], capture_output=True,
                            text=True, timeout=120, check=False)
    assert result.returncode == 0, result.stdout + result.stderr
    return json.loads(result.stdout.splitlines()[-1])


def test_class_surface(core):
    from tolva.core import _core

    names = list(vars(_core))
    assert names.index("qxDiscovery") < names.index("qxDAQServer")
    cls = core.qxDiscovery
    assert cls.__doc__ == "Class to find devices and get their connectivity properties."
    first_lines = {"findAll": "Return a list of all discoverable devices.",
                   "find": "Return the device id for a given device address.",
                   "get": "Return the device properties for a given device id.",
                   "setDebugLevel": "Set debug level."}
    for name, line in first_lines.items():
        assert getattr(cls, name).__doc__.splitlines()[0].startswith(f"{name}(self: ")
        assert getattr(cls, name).__doc__.splitlines()[2] == line


@pytest.mark.parametrize("call", [
    lambda c: c.qxDiscovery(1),
    lambda c: c.qxDiscovery(dev="x"),
    lambda c: c.qxDiscovery().find(5),
    lambda c: c.qxDiscovery().get(None),
    lambda c: c.qxDiscovery().find("dev1", "extra"),
    lambda c: c.qxDiscovery().setDebugLevel("1"),
    lambda c: c.qxDiscovery().setDebugLevel(2 ** 40),
    lambda c: c.qxDiscovery().setDebugLevel(1.5),
])
def test_wrong_arguments_raise_type_error(core, call):
    with pytest.raises(TypeError):
        call(core)


@pytest.mark.parametrize("call,message", [
    (lambda d: d.get("DEV9"), "Device not found."),
    (lambda d: d.get(""), "Device not found."),
    (lambda d: d.find("1.2.3.4"), "Plain IP should be provided with explicit port number."),
    (lambda d: d.find(""), "No valid device serial string."),
    (lambda d: d.find("dev12.lab"), "Use prefixed device name (e.g. 'jv-devNNN') in hostname context."),
])
def test_lookup_failures_are_device_not_found(core, call, message):
    with pytest.raises(core.errors.DeviceNotFoundError) as caught:
        call(core.qxDiscovery())
    assert str(caught.value) == message
    assert caught.value.code == 0x801B
    assert isinstance(caught.value, core.errors.CoreError)


def test_found_address_gives_the_discovery_dict(core):
    # An address with host and port is resolved without asking the network.
    d = core.qxDiscovery()
    assert d.find("10.0.0.2:8005") == "10.0.0.2"
    assert d.find("lab-host.example:8004") == "LAB-HOST.EXAMPLE"
    record = d.get("10.0.0.2")
    assert list(record) == DICT_KEYS
    assert record["interfaces"] == [] and isinstance(record["options"], list)
    assert record["timestamp"] == 0 and record["deviceid"] == "10.0.0.2"
    assert record["serveraddress"] == "10.0.0.2" and record["serverport"] == 8005
    assert record["apilevel"] == 6 and record["discoverable"] is False and record["available"] is False
    assert type(record["serverport"]) is int and type(record["minserverrev"]) is int
    assert d.get("lab-host.example")["serveraddress"] == "lab-host.example"
    # The record is a copy: changing the dict changes nothing recorded.
    record["serverport"] = 1
    assert d.get("10.0.0.2")["serverport"] == 8005
    # Two objects share nothing.
    with pytest.raises(core.errors.DeviceNotFoundError):
        core.qxDiscovery().get("10.0.0.2")


def test_set_debug_level_starts_the_log_once(build_dir):
    user = f"tolva-discovery-{uuid.uuid4().hex[:12]}"
    folder = pathlib.Path("/tmp") / f"qxPythonDiscoveryLog_{user}"
    code = ("from tolva import core\n"
            "d = core.qxDiscovery()\n"
            "d.setDebugLevel(5)\n"
            "d.setDebugLevel(1)\n"
            "d.find('lab-host:8004')\n")
    try:
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False,
                                timeout=60, env={**os.environ, "USER": user})
        assert result.returncode == 0, result.stderr
        assert result.stdout.count(f"Will log to directory '{folder}'") == 1, result.stdout
        # The second call's threshold holds, and the line is written by one set of sinks.
        assert result.stderr.count("Port is specified. Will force port.") == 1, result.stderr
        files = list(folder.glob("qxPythonDiscovery_*.log"))
        assert len(files) == 1, files
        assert files[0].read_text().count("Port is specified. Will force port.") == 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_nothing_answers():
    result = in_private_network("step_nothing_answers")
    assert result["all"] == []
    assert result["id"] == "DEV3005"
    record = result["record"]
    assert list(record) == DICT_KEYS
    assert record["serveraddress"] == "jv-dev3005" and record["serverport"] == 8004
    assert record["apilevel"] == 6 and record["interfaces"] == ["PCIe"] and record["discoverable"] is False


def test_two_data_servers():
    result = in_private_network("step_two_servers")
    assert result["all"] == ["DEV2", "DEV10"]
    listed = result["listed"]
    assert list(listed) == DICT_KEYS
    assert listed["deviceid"] == "DEV2" and listed["devicetype"] == "JVLI" and listed["discoverable"] is True
    assert listed["interfaces"] == ["PCIe", "1GbE"] and listed["connected"] == "PCIe"
    assert listed["status"] == "Available" and listed["owner"] == "ann" and listed["options"] == ["MF", "PID"]
    assert listed["serverversion"] == "24.10" and listed["minclientrev"] == 5 and listed["firmwarerev"] == 71234
    assert listed["serveraddress"] == "127.0.0.1" and listed["serverport"] == 8004
    assert result["id"] == "DEV10"
    assert result["record"]["interfaces"] == ["1GbE"] and result["record"]["serveraddress"] == "127.0.0.1"
    requests = [json.loads(text) for text in result["requests"]]
    assert [r["request"] for r in requests] == ["qx-discovery-request"] * 2
    assert "devices" not in requests[1] and requests[0]["id"] != requests[1]["id"]


def test_entries_that_name_no_device_serial_are_left_out():
    assert in_private_network("step_odd_serials") == {"all": ["DEV7"]}


def test_search_holds_the_interpreter_lock():
    result = in_private_network("step_search_holds_interpreter_lock")
    assert result == {"all": [], "requests": 1}


if __name__ == "__main__":
    if sys.argv[1] == "respond":
        respond(*json.loads(sys.argv[2]))
    else:
        bring_loopback_up()
        print(json.dumps(globals()[sys.argv[1]](*json.loads(sys.argv[2]))))
