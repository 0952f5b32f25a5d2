"""Saving and loading an instrument's settings with the device settings module.

    qxsim ...
    python3 examples/device_settings.py [HOST] [PORT]

Saves the settings of dev1234 to an XML file ("command" "save"), changes oscillator 0's frequency, loads the
file again ("command" "load") and reads the frequency back. The module is done with a command when its
"finished" reads 1; "errortext" then says what went wrong, if anything. The file is read with Python's XML
parser as well. Exits 1 unless the file holds the saved frequency and the load puts it back.
"""

import pathlib
import shutil
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

import tolva.core

FREQ = "/dev1234/oscs/0/freq"


def run(module, command):
    module.set("command", command)
    module.execute()
    deadline = time.monotonic() + 60
    while module.getInt("finished") != 1:
        if time.monotonic() > deadline:
            sys.exit(f"the {command} did not finish within 60 s")
        time.sleep(0.02)
    if module.getString("errortext"):
        sys.exit(f"the {command} failed: {module.getString('errortext')}")


def main(host="127.0.0.1", port="8004"):
    daq = tolva.core.qxDAQServer(host, int(port), 6)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="device_settings_"))
    module = daq.deviceSettings()
    try:
        module.set("device", "dev1234")
        module.set("path", str(folder))
        module.set("filename", "bench")
        saved = daq.getDouble(FREQ)
        run(module, "save")
        # <settings><deviceSettings deviceSerial=... deviceType=...><nodes>...: one element per node level.
        entry = ET.parse(folder / "bench.xml").getroot().find("deviceSettings")
        in_file = float(entry.find("nodes/oscs/ch0/freq").text)

        daq.setDouble(FREQ, 1234.5)
        changed = daq.getDouble(FREQ)
        run(module, "load")
        restored = daq.getDouble(FREQ)
    finally:
        module.clear()
        shutil.rmtree(folder)

    print(f"{FREQ}: saved {saved} Hz ({entry.get('deviceType')} {entry.get('deviceSerial')}, "
          f"the file says {in_file}), changed to {changed} Hz, loaded back {restored} Hz")
    if not in_file == restored == saved or changed == saved:
        sys.exit("the frequency did not come back")


if __name__ == "__main__":
    main(*sys.argv[1:3])
