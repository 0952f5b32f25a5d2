"""The AWG module through its Python class against qxsim: a program compiled, uploaded to the
simulated instrument and checked there."""

import binascii
import pathlib

import pytest

from polling import wait_for


# The arguments of this file's qxsim, the `sim` fixture of conftest.py.
# dev8100 has a single AWG core.
QXSIM_ARGUMENTS = ("--device", "dev8000:TQAWG8", "--device", "dev8100:VTRQA")


@pytest.fixture
def awg(core, sim, tmp_path, monkeypatch):
    """A server object and its AWG module on dev8000, executing, with its folders in tmp_path."""
    # The module makes its folders in the per-user folder before it is told another.
    monkeypatch.setenv("HOME", str(tmp_path))
    daq = core.qxDAQServer(sim.host, sim.binmsg, 6)
    module = daq.awgModule()
    try:
        module.set("directory", str(tmp_path))
        module.set("device", "dev8000")
        module.execute()
        yield daq, module
    finally:
        module.clear()


def test_a_program_reaches_the_instrument_with_its_checksum(awg, tmp_path):
    daq, module = awg
    module.set("compiler/sourcestring", "var x = 1;\nx = x + 1;")
    wait_for(lambda: module.getString("compiler/sourcestring") == "" and module.getInt("compiler/status") != -1,
             "the compilation")
    status = module.getString("compiler/statusstring")
    assert module.getInt("compiler/status") == 0, status
    assert module.getInt("elf/status") == 0, status
    assert status.splitlines()[-1] == "File successfully uploaded"
    image = (pathlib.Path(tmp_path) / "awg" / "elf" / "dev8000_0_awg_default.elf").read_bytes()
    assert module.getInt("elf/checksum") == binascii.crc_hqx(image, 0xFFFF)
    assert module.getDouble("progress") == 1.0
    assert daq.getDouble("/dev8000/awgs/0/elf/progress") == 100.0


def test_a_status_quoting_bytes_that_are_not_utf8_reads_with_replacement_characters(awg, tmp_path):
    _, module = awg
    # A program saved as Latin-1: the compiler's report quotes its bytes as they are.
    source = tmp_path / "awg" / "src" / "latin1.wavl"
    source.write_bytes(b'playWave(1, "caf\xe9");\n')
    module.set("compiler/sourcefile", source.name)
    module.set("compiler/start", 1)
    wait_for(lambda: module.getInt("compiler/start") == 0 and module.getInt("compiler/status") != -1,
             "the compilation")
    assert "caf\ufffd" in module.getString("compiler/statusstring")
    for flat in (True, False):
        assert "caf\ufffd" in repr(module.get("compiler/statusstring", flat=flat))


@pytest.mark.parametrize("name, value, kept", [
    ("mds/group", 2**32, 2**31 - 1),
    ("mds/group", -(2**32) - 1, -(2**31)),
    ("sequencertype", 2**32 + 1, 2**31 - 1),
])
def test_a_value_beyond_32_bits_is_clamped_not_cut(awg, name, value, kept):
    daq, module = awg
    module.set(name, value)
    wait_for(lambda: module.getInt(name) != 0, name)
    assert module.getInt(name) == kept


def test_a_group_number_beyond_32_bits_names_no_other_group(awg):
    daq, module = awg
    # Group 0 holds the module's device; group 2^32 is no group the server has.
    daq.setString("/qx/mds/groups/0/devices", "dev8000,dev8000")
    daq.setInt("/qx/mds/groups/0/status", 2)
    daq.setInt("/dev8000/system/awg/channelgrouping", -1)
    try:
        module.set("mds/group", 2**32)
        module.set("compiler/sourcestring", "var x = 1;")
        wait_for(lambda: module.getString("compiler/sourcestring") == "" and module.getInt("compiler/status") != -1,
                 "the compilation")
        status = module.getString("compiler/statusstring")
        assert module.getInt("compiler/status") == 1, status
        assert "Uploading" not in status
        assert module.getInt("elf/status") != 0
    finally:
        daq.setInt("/dev8000/system/awg/channelgrouping", 0)
        daq.setString("/qx/mds/groups/0/devices", "")
        daq.setInt("/qx/mds/groups/0/status", 0)


def compile_and_wait(module, source):
    module.set("compiler/sourcestring", source)
    wait_for(lambda: module.getString("compiler/sourcestring") == "" and module.getInt("compiler/status") != -1,
             "the compilation")


@pytest.mark.parametrize("device, name, value, missing", [
    ("dev8000", "device", "dev9999", "/dev9999/features/devtype"),
    ("dev8100", "index", 5, "No node matches '/dev8100/awgs/5/enable'"),
    # dev8000 has cores 0 to 3: an index past them is not capped to the last one.
    ("dev8000", "index", 7, "No node matches '/dev8000/awgs/7/enable'"),
])
def test_a_target_the_server_refuses_leaves_the_one_in_use(core, awg, device, name, value, missing):
    daq, module = awg
    module.set("device", device)
    module.set(name, value)
    # The set is applied on the module thread: its refusal reaches the next call.
    with pytest.raises(core.errors.CoreError, match=missing):
        module.getString("device")
    assert (module.getString("device"), module.getInt("index")) == (device, 0)
    compile_and_wait(module, "var x = 1;")
    status = module.getString("compiler/statusstring")
    assert (module.getInt("compiler/status"), module.getInt("elf/status")) == (0, 0), status
    assert status.splitlines()[-1] == "File successfully uploaded"
    assert daq.getDouble(f"/{device}/awgs/0/elf/progress") == 100.0


def test_an_upload_of_a_file_that_is_not_there_names_it(awg, tmp_path):
    _, module = awg
    module.set("elf/file", "nosuch.elf")
    module.set("elf/upload", 1)
    wait_for(lambda: module.getInt("elf/upload") == 0 and module.getInt("elf/status") not in (-1, 2), "the upload")
    assert module.getInt("elf/status") == 1
    path = tmp_path / "awg" / "elf" / "dev8000_0_nosuch.elf"
    assert module.getString("compiler/statusstring").splitlines()[-1] == \
        f"Elf upload failed. Cannot open ELF file '{path}'."
