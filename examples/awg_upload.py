"""An AWG program compiled and uploaded to the instrument by the AWG module, with its checksum checked.

    qxsim --device dev8000:TQAWG8 ...           (an AWG instrument)
    python3 examples/awg_upload.py [HOST] [PORT]

The module compiles a sequencer program given as text (docs/wavl.md describes the language), writes
the ELF image into its folder and uploads it to AWG core 0 of dev8000. Its "elf/checksum" is the CRC-16
(CCITT, start 0xFFFF) of the image; this script computes it again from the file with Python's binascii.
Exits 1 when compiling or uploading fails or the checksums differ.
"""

import binascii
import pathlib
import shutil
import sys
import tempfile
import time

import tolva.core

DEVICE = "dev8000"
PROGRAM = """\
wave w = gauss(1024, 1.0, 512, 128);
repeat (3) {
  playWave(1, w);
}
"""


def run(daq, folder):
    module = daq.awgModule()
    try:
        module.set("directory", str(folder))
        module.set("device", DEVICE)
        module.set("index", 0)
        module.execute()
        module.set("compiler/sourcestring", PROGRAM)  # compiles, then uploads (compiler/upload is 1)
        deadline = time.monotonic() + 60
        while module.getString("compiler/sourcestring") != "" or module.getInt("elf/status") not in (0, 1):
            if time.monotonic() > deadline or module.getInt("compiler/status") == 1:
                break
            time.sleep(0.05)
        status = module.getString("compiler/statusstring")
        compiled, uploaded = module.getInt("compiler/status"), module.getInt("elf/status")
        checksum = module.getInt("elf/checksum")
    finally:
        module.clear()
    print(status)
    if compiled not in (0, 2) or uploaded != 0:
        sys.exit(f"compiler/status {compiled}, elf/status {uploaded}")

    image = (folder / "awg" / "elf" / f"{DEVICE}_0_awg_default.elf").read_bytes()
    crc = binascii.crc_hqx(image, 0xFFFF)
    print(f"uploaded {len(image)} bytes, checksum 0x{checksum:04x} (the file's: 0x{crc:04x})")
    if checksum != crc:
        sys.exit("the checksums differ")



def main(host="127.0.0.1", port="8004"):
    daq = tolva.core.qxDAQServer(host, int(port), 6)
    folder = pathlib.Path(tempfile.mkdtemp(prefix="awg_upload_"))
    try:
        run(daq, folder)
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    main(*sys.argv[1:3])
