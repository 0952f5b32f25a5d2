"""The HDF5 export read back with h5py: attributes, types, shapes, chunking and values."""

import os
import pathlib
import subprocess

import h5py
import numpy as np
import pytest


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    build = os.environ.get("TOLVA_BUILD_DIR")
    assert build, "TOLVA_BUILD_DIR names the build folder (./dev test sets it)"
    writer = pathlib.Path(build) / "tests" / "hdf5" / "fixture" / "hdf5_fixture"
    assert writer.exists(), f"{writer} is not built"
    root = tmp_path_factory.mktemp("hdf5")
    subprocess.run([str(writer), str(root)], check=True, env={**os.environ, "TZ": "UTC"})
    return root


def creation_order(group):
    """Dataset names in the order they were created (object headers are allocated in that order)."""
    names = [n for n in group if isinstance(group[n], h5py.Dataset)]
    return sorted(names, key=lambda n: h5py.h5o.get_info(group[n].id).addr)


def text(value):
    return value.decode() if isinstance(value, bytes) else value


def test_file_path_and_root_attributes(files):
    path = files / "attributes" / "scan_003" / "scan_00000.h5"
    assert path.exists()
    with h5py.File(path, "r") as f:
        assert text(f.attrs["author"]) == "file created by Meridan, Quenvar"
        assert text(f.attrs["Meridan HDF5 Version"]) == "1.0"
        assert text(f.attrs["module"]) == "sweeper"
        assert text(f.attrs["devicetype"]) == "RHVLI"
        release = text(f.attrs["Meridan Release"])
        assert text(f.attrs["Meridan Version"]).startswith(release + ".")
        assert len(text(f.attrs["file creation date"])) == 24
        for name in f.attrs:
            tid = f.attrs.get_id(name).get_type()
            assert tid.is_variable_str() and tid.get_cset() == h5py.h5t.CSET_UTF8
        group = f["/000/dev1/demods/0/sample"]
        assert text(group.attrs["nodetype"]) == "CoreDemodSample"
        assert group.attrs["timebase"] == pytest.approx(1 / 60e6)


def test_chunk_header_record(files):
    with h5py.File(files / "attributes" / "scan_003" / "scan_00000.h5", "r") as f:
        header = f["/000/dev1/demods/0/sample/chunkheader"]
        dtype = header.dtype
        assert header.shape == (1,)
        assert dtype.itemsize == 200
        assert list(dtype.names) == sorted(dtype.names) and len(dtype.names) == 29
        offsets = {name: dtype.fields[name][1] for name in dtype.names}
        assert offsets["bandwidth"] == 8
        assert offsets["dataloss"] == 64 and dtype.fields["dataloss"][0] == np.dtype("u1")
        assert offsets["name"] == 152
        assert offsets["triggernumber"] == 192
        name_type = header.id.get_type().get_member_type(dtype.names.index("name"))
        assert name_type.is_variable_str() and name_type.get_cset() == h5py.h5t.CSET_ASCII
        record = header[0]
        assert record["createdtimestamp"] == 1000
        assert text(record["name"]) == "chunk0"


def test_streamed_double_grows_and_chunks_by_first_write(files):
    with h5py.File(files / "streamed" / "stream_000" / "stream_00000.h5", "r") as f:
        group = f["/000/dev1/a"]
        value = group["value"]
        assert value.dtype == np.float64
        assert value.shape == (5120,)
        assert value.chunks == (5000,)
        assert value.maxshape == (None,)
        np.testing.assert_array_equal(value[:5000], np.arange(5000.0))
        np.testing.assert_array_equal(value[5000:], np.arange(5000.0, 5120.0))
        assert group["timestamp"].dtype == np.uint64
        assert "chunkheader" not in group
    with h5py.File(files / "streamed" / "big_000" / "big_00000.h5", "r") as f:
        assert f["/000/dev1/b/value"].chunks == (100000,)
        assert f["/000/dev1/c/value"].chunks == (100,)
        assert f["/000/dev1/c/value"].shape == (50,)


def test_grid_rows_shape_or_keep_all_values(files):
    with h5py.File(files / "grid" / "grid_000" / "grid_00000.h5", "r") as f:
        grid = f["/000/dev1/grid12/value"]
        assert grid.shape == (4, 3)
        assert grid.chunks is None and grid.maxshape == (4, 3)
        np.testing.assert_array_equal(grid[()], np.arange(12.0).reshape(4, 3))
        flat = f["/000/dev1/grid13/value"]
        assert flat.shape == (13,)
        np.testing.assert_array_equal(flat[()], np.arange(13.0))
        assert f["/000/dev1/grid13/timestamp"].shape == (13,)


def test_streamed_demodulator_datasets(files):
    with h5py.File(files / "demod" / "demod_000" / "demod_00000.h5", "r") as f:
        group = f["/000/dev1/demods/0/sample"]
        assert creation_order(group) == ["auxin0", "auxin1", "frequency", "phase", "x", "y", "dio", "timestamp",
                                         "trigger"]
        for name in ["auxin0", "auxin1", "frequency", "phase", "x", "y"]:
            assert group[name].dtype == np.float64 and group[name].shape == (3,)
        for name in ["dio", "timestamp", "trigger"]:
            assert group[name].dtype == np.uint64 and group[name].shape == (3,)
        assert "chunkheader" not in group
        assert text(group.attrs["nodetype"]) == "CoreDemodSample"
        assert "timebase" in group.attrs
        np.testing.assert_array_equal(group["timestamp"][()], [100, 101, 102])
        np.testing.assert_array_equal(group["dio"][()], [0xF0000064, 0xF0000065, 0xF0000066])
        np.testing.assert_array_equal(group["x"][()], [1.0, 2.0, 3.0])


def test_scope_and_sweeper_records(files):
    with h5py.File(files / "waves" / "waves_000" / "waves_00000.h5", "r") as f:
        scope = f["/000/dev1/scopes/0/wave"]
        datasets = [n for n in scope if n != "chunkheader"]
        assert len(datasets) == 25
        assert scope["wave"].dtype == np.int32
        np.testing.assert_array_equal(scope["wave"][()], [i * 70000 - 5 for i in range(8)])
        assert scope["channelscaling"].dtype == np.float32 and scope["channelscaling"].shape == (4,)
        assert scope["timestamp"][()].tolist() == [50]
        assert scope["samplecount"].dtype == np.uint32
        assert text(scope.attrs["nodetype"]) == "qxScopeWave"

        sweep = f["/000/dev1/sweep"]
        assert creation_order(sweep) == ["bandwidth", "grid", "pwr", "stddev", "value", "count", "timestamp",
                                         "chunkheader", "sweeperheader"]
        assert sweep["count"].dtype == np.uint64
        np.testing.assert_array_equal(sweep["count"][()], [5, 6, 7])
        assert sweep["timestamp"][()].tolist() == [77]
        header = sweep["sweeperheader"]
        assert header.dtype.itemsize == 16
        offsets = {name: header.dtype.fields[name][1] for name in header.dtype.names}
        assert offsets == {"samplecount": 0, "flags": 8, "sampleformat": 9, "sweepmode": 10, "bandwidthmode": 11}
        record = header[0]
        assert (record["samplecount"], record["flags"], record["sweepmode"], record["bandwidthmode"]) == (3, 8, 10, 11)


def test_complex_integer_and_text_values(files):
    with h5py.File(files / "values" / "values_000" / "values_00000.h5", "r") as f:
        vector = f["/000/dev1/vector/vector"]
        assert vector.dtype == np.complex128
        np.testing.assert_array_equal(vector[()], [1.0 - 2.0j, 3.5 + 4.25j])
        assert "nodetype" not in f["/000/dev1/vector"].attrs
        integer = f["/000/dev1/integer"]
        assert integer["value"].dtype == np.int64 and integer["value"][()].tolist() == [-5]
        assert "nodetype" not in integer.attrs
        value = f["/000/dev1/text/value"]
        tid = value.id.get_type()
        assert tid.is_variable_str() and tid.get_cset() == h5py.h5t.CSET_UTF8
        assert value.shape == (3, 1)
        assert [text(v) for v in value[()].ravel()] == ["first", "", "dritt\u00e9"]


def test_header_listing_of_h5dump(files):
    path = files / "attributes" / "scan_003" / "scan_00000.h5"
    out = subprocess.run(["h5dump", "-H", str(path)], check=True, capture_output=True, text=True).stdout
    assert 'DATASET "chunkheader"' in out
    assert "H5T_COMPOUND" in out and '"triggernumber"' in out
    assert 'ATTRIBUTE "Meridan HDF5 Version"' in out
