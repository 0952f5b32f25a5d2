"""Waves as Python values: scope records in both forms and all sample layouts, PWA waves and the
result waves of the sweeper, spectrum and advisor modules."""

import numpy as np
import pytest

SCOPE_KEYS = [
    "wave", "timestamp", "triggertimestamp", "dt", "channelenable", "channelinput", "triggerenable",
    "triggerinput", "channelbwlimit", "channelmath", "channelscaling", "channeloffset", "sequencenumber",
    "segmentnumber", "blocknumber", "totalsamples", "datatransfermode", "blockmarker", "flags", "sampleformat",
]
PWA_SCALARS = ["timestamp", "samplecount", "inputselect", "oscselect", "harmonic", "frequency", "type", "mode",
               "overflow", "commensurable"]
COMPLETE = 0x8
WARNING, ERROR = 4, 5


def waves(kind, *items, timestamped=True, header=None, chunked=False):
    chunk = {"samples": list(items)}
    if header is not None:
        chunk["header"] = header
    return {"kind": kind, "timestamped": timestamped, "chunked": chunked, "chunks": [chunk]}


def scope(support, **fields):
    timestamped = fields.pop("timestamped", True)
    (wave,) = support.convert(waves("scope", fields, timestamped=timestamped))
    return wave


def test_timestamped_scope_wave_dictionary(support):
    wave = scope(support, timestamp=50, triggertimestamp=40, dt=1e-6, channels=1, channelenable=[1, 0, 0, 0],
                 channelinput=[3, 0, 0, 0], triggerenable=1, triggerinput=2, channelbwlimit=[1, 0, 0, 0],
                 channelmath=[0, 2, 0, 0], channelscaling=[0.5, 1, 1, 1], channeloffset=[0.25, 0, 0, 0],
                 sequencenumber=7, segmentnumber=8, blocknumber=9, totalsamples=1000, datatransfermode=1,
                 blockmarker=1, flags=0, sampleformat=0, samplecount=600, int16=np.arange(1000))
    assert list(wave) == ["header"] + SCOPE_KEYS
    # Not complete: the sample count, not the total, gives the row length.
    assert wave["wave"].dtype == np.int16 and wave["wave"].shape == (1, 600)
    np.testing.assert_array_equal(wave["wave"][0], np.arange(600))
    for key in ("channelenable", "channelinput", "channelbwlimit", "channelmath"):
        assert wave[key].dtype == np.int8 and wave[key].shape == (4,)
    np.testing.assert_array_equal(wave["channelinput"], [3, 0, 0, 0])
    np.testing.assert_array_equal(wave["channelmath"], [0, 2, 0, 0])
    assert wave["channelscaling"].dtype == np.float32 and wave["channelscaling"][0] == 0.5
    assert wave["channeloffset"].dtype == np.float64 and wave["channeloffset"][0] == 0.25
    scalars = {key: wave[key] for key in SCOPE_KEYS if key not in (
        "wave", "channelenable", "channelinput", "channelbwlimit", "channelmath", "channelscaling", "channeloffset")}
    assert scalars == {"timestamp": 50, "triggertimestamp": 40, "dt": 1e-6, "triggerenable": 1, "triggerinput": 2,
                       "sequencenumber": 7, "segmentnumber": 8, "blocknumber": 9, "totalsamples": 1000,
                       "datatransfermode": 1, "blockmarker": 1, "flags": 0, "sampleformat": 0}
    assert all(type(value) is int for key, value in scalars.items() if key != "dt")
    assert type(wave["dt"]) is float
    # The bytes of the 8-bit settings land unchanged in the int8 arrays.
    high = scope(support, channels=1, channelenable=[255, 128, 0, 1], int16=[], sampleformat=0)
    np.testing.assert_array_equal(high["channelenable"].view(np.uint8), [255, 128, 0, 1])


def test_complete_scope_wave_takes_the_total_sample_count(support):
    wave = scope(support, channels=2, totalsamples=5, samplecount=2, flags=COMPLETE, sampleformat=1,
                 int32=np.arange(10))
    assert wave["wave"].shape == (2, 5) and wave["wave"].dtype == np.int32
    np.testing.assert_array_equal(wave["wave"], [[0, 1, 2, 3, 4], [5, 6, 7, 8, 9]])


@pytest.mark.parametrize("fmt,buffer,dtype,interleaved", [
    (0, "int16", np.int16, False),
    (1, "int32", np.int32, False),
    (2, "float", np.float32, False),
    (4, "int16", np.int16, True),
    (5, "int32", np.int32, True),
    (6, "float", np.float32, True),
])
def test_scope_sample_formats(support, fmt, buffer, dtype, interleaved):
    # Three channels of four samples; the other buffers hold decoys that must not be read.
    samples = np.arange(12)
    decoys = {name: np.full(12, -1) for name in ("int16", "int32", "float") if name != buffer}
    wave = scope(support, channels=3, samplecount=4, sampleformat=fmt, **{buffer: samples}, **decoys)
    assert wave["wave"].dtype == dtype and wave["sampleformat"] == fmt
    if interleaved:
        assert wave["wave"].shape == (4, 3)
        np.testing.assert_array_equal(wave["wave"], samples.reshape(4, 3))
        np.testing.assert_array_equal(wave["wave"][:, 1], [1, 4, 7, 10])  # channel 1
    else:
        assert wave["wave"].shape == (3, 4)
        np.testing.assert_array_equal(wave["wave"], samples.reshape(3, 4))


def test_scope_layouts_with_spare_room_in_the_buffer(support):
    # Per channel: each channel owns a block of length / channels elements.
    blocks = scope(support, channels=2, samplecount=4, sampleformat=2, float=np.arange(10))
    np.testing.assert_array_equal(blocks["wave"], [[0, 1, 2, 3], [5, 6, 7, 8]])
    # Interleaved: the first n x c elements.
    pairs = scope(support, channels=2, samplecount=3, sampleformat=4, int16=[1, -1, 2, -2, 3, -3, 99, 99])
    np.testing.assert_array_equal(pairs["wave"], [[1, -1], [2, -2], [3, -3]])


@pytest.mark.parametrize("fmt,shape", [(2, (0, 5)), (6, (5, 0))])
def test_scope_wave_without_channels(support, fmt, shape):
    wave = scope(support, channels=0, samplecount=5, sampleformat=fmt, float=np.arange(8))
    assert wave["wave"].shape == shape and wave["wave"].dtype == np.float32


@pytest.mark.parametrize("fmt,length,n,shape,rows", [
    (2, 7, 4, (2, 3), [[0, 1, 2], [3, 4, 5]]),      # per channel: blocks of 7 // 2
    (6, 7, 4, (3, 2), [[0, 1], [2, 3], [4, 5]]),    # interleaved: no half sample pair
    (0, 0, 9, (2, 0), []),
])
def test_scope_buffer_shorter_than_announced(support, fmt, length, n, shape, rows):
    buffer = "int16" if fmt == 0 else "float"
    (value,), log = support.capture_log(lambda: support.convert(waves("scope", {
        "channels": 2, "samplecount": n, "sampleformat": fmt, buffer: np.arange(length)})))
    assert value["wave"].shape == shape
    if rows:
        np.testing.assert_array_equal(value["wave"], rows)
    warnings = [message for severity, message in log if severity == WARNING and "Scope wave holds" in message]
    assert len(warnings) == 1 and f"converting {length // 2} per channel" in warnings[0]


@pytest.mark.parametrize("fmt", [3, 7, 255])
def test_unknown_scope_sample_format(support, fmt):
    (wave,), log = support.capture_log(lambda: support.convert(waves("scope", {
        "channels": 1, "samplecount": 2, "sampleformat": fmt, "int16": [1, 2], "float": [1, 2]})))
    assert list(wave) == ["header"] + SCOPE_KEYS
    assert wave["wave"] is None and wave["sampleformat"] == fmt
    assert (ERROR, "Unknown scope sample format in PyData.") in log


def test_scope_sample_count_beyond_any_array(support):
    with pytest.raises(support.errors.CoreError, match="too large"):
        scope(support, channels=0, totalsamples=2**64 - 1, flags=COMPLETE, sampleformat=0)


def test_older_scope_record(support):
    # The untimed record keeps its whole 16-bit buffer whatever its format names.
    wave = scope(support, timestamped=False, sampleformat=2, channels=2, samplecount=2, dt=2.5e-7,
                 channelbwlimit=[1, 0, 0, 0], channelinput=[2, 0, 0, 0], triggerinput=5,
                 int16=[5, -6, 7], float=[1.0, 2.0])
    assert list(wave) == ["header", "wave", "bwlimit", "dt", "scopechannel", "triggerchannel"]
    assert wave["wave"].dtype == np.int16
    np.testing.assert_array_equal(wave["wave"], [5, -6, 7])
    assert (wave["bwlimit"], wave["dt"], wave["scopechannel"], wave["triggerchannel"]) == (1, 2.5e-7, 2, 5)
    empty = scope(support, timestamped=False, sampleformat=1, int32=[1, 2])
    assert empty["wave"].shape == (0,)


def test_pwa_waves(support):
    wave = {"timestamp": 2**63 + 1, "samplecount": 30, "frequency": 1.5e3, "inputselect": 1, "oscselect": 2,
            "harmonic": 3, "type": 4, "mode": 5, "overflow": 6, "commensurable": 7,
            "bins": [(0.0, 1.0, -1.0, 10), (0.5, 2.0, -2.0, 2**32 - 1), (1.0, 3.0, -3.0, 0)]}
    header = {"gridrows": 1, "gridcols": 3, "name": "pwa"}  # a grid never shapes a wave
    result = support.convert(waves("pwa", wave, dict(wave, timestamp=1), dict(wave, timestamp=2), header=header))
    assert len(result) == 3
    assert [w["timestamp"] for w in result] == [2**63 + 1, 1, 2]
    for w in result:
        assert list(w) == ["header", "binphase", "x", "y", "countbin"] + PWA_SCALARS
        assert w["header"]["name"] == "pwa"
    assert result[0]["header"] is not result[1]["header"]
    first = result[0]
    for key, dtype in (("binphase", np.float64), ("x", np.float64), ("y", np.float64), ("countbin", np.uint32)):
        assert first[key].dtype == dtype and first[key].shape == (3,)
    np.testing.assert_array_equal(first["binphase"], [0.0, 0.5, 1.0])
    np.testing.assert_array_equal(first["y"], [-1.0, -2.0, -3.0])
    np.testing.assert_array_equal(first["countbin"], [10, 2**32 - 1, 0])
    assert [first[key] for key in PWA_SCALARS] == [2**63 + 1, 30, 1, 2, 3, 1.5e3, 4, 5, 6, 7]
    assert type(first["frequency"]) is float and type(first["commensurable"]) is int


def test_wave_chunks_as_nodes(support):
    wave = {"bins": []}
    assert support.convert(waves("pwa")) == []
    no_header = support.convert(waves("pwa", wave, header={"flags": 0}))
    assert list(no_header[0]) == ["binphase", "x", "y", "countbin"] + PWA_SCALARS
    chunked = support.convert({"kind": "pwa", "chunked": True, "chunks": [
        {"samples": [wave]}, {"samples": []}, {"samples": [wave, wave]}]})
    assert [len(c) for c in chunked] == [1, 0, 2]


def test_sweeper_wave(support):
    (wave,) = support.convert(waves("sweeper", {
        "timestamp": 99, "samplecount": 2, "doubles": {"x": [1.0, 2.0], "grid": [10.0, 20.0]},
        "uint64s": {"count": [2**64 - 1, 3]}}))
    assert list(wave) == ["header", "timestamp", "samplecount", "flags", "sampleformat", "sweepmode",
                          "bandwidthmode", "grid", "x", "count"]
    assert (wave["timestamp"], wave["samplecount"]) == (99, 2)
    assert wave["grid"].dtype == np.float64 and wave["x"].tolist() == [1.0, 2.0]
    assert wave["count"].dtype == np.uint64 and wave["count"].tolist() == [2**64 - 1, 3]
    # Signals that share a name with a header entry or with each other replace the earlier value in place.
    (clash,) = support.convert(waves("sweeper", {
        "doubles": {"flags": [0.5], "count": [1.5]}, "uint64s": {"count": [7]}}))
    assert list(clash) == ["header", "timestamp", "samplecount", "flags", "sampleformat", "sweepmode",
                           "bandwidthmode", "count"]
    assert clash["flags"].tolist() == [0.5] and clash["count"].dtype == np.uint64 and clash["count"].tolist() == [7]


def test_sweeper_wave_header_fields(support):
    (wave,) = support.convert(waves("sweeper", {"sampleformat": 4, "flags": 1, "sweepmode": 2, "bandwidthmode": 3,
                                                "samplecount": 1}))
    assert [wave[key] for key in ("flags", "sampleformat", "sweepmode", "bandwidthmode", "samplecount")] == \
        [1, 4, 2, 3, 1]


def test_spectrum_and_advisor_waves(support):
    (spectrum,) = support.convert(waves("spectrum", {
        "timestamp": 5, "samplecount": 2, "flags": 1, "sampleformat": 2, "spectrummode": 3, "window": 4,
        "bandwidth": 1.0, "rate": 2.0, "center": 3.0, "resolution": 4.0, "aliasingreject": 5.0, "nenbw": 6.0,
        "overlap": 7.0, "doubles": {"grid": [1.0, 2.0], "r": [3.0, 4.0]}}))
    fixed = ["timestamp", "samplecount", "flags", "sampleformat", "spectrummode", "window", "bandwidth", "rate",
             "center", "resolution", "aliasingreject", "nenbw", "overlap"]
    assert list(spectrum) == ["header"] + fixed + ["filter", "grid", "r", "x", "y"]
    assert [spectrum[key] for key in fixed] == [5, 2, 1, 2, 3, 4, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]
    assert spectrum["r"].tolist() == [3.0, 4.0] and spectrum["filter"].dtype == np.float64
    (advisor,) = support.convert(waves("advisor", {
        "timestamp": 8, "samplecount": 1, "flags": 2, "sampleformat": 1, "doubles": {"x": [0.5], "phase": [1.0]}},
        header={"flags": 0}))
    assert list(advisor) == ["timestamp", "samplecount", "flags", "sampleformat", "grid", "phase", "x", "y"]
    assert [advisor[key] for key in ("timestamp", "samplecount", "flags", "sampleformat")] == [8, 1, 2, 1]
    assert advisor["x"].tolist() == [0.5] and advisor["grid"].shape == (0,)


def test_signal_name_that_is_not_utf8(support):
    (advisor,) = support.convert(waves("advisor", {"doubles": {b"\xff": [1.0]}}, header={"flags": 0}))
    assert advisor["\ufffd"].tolist() == [1.0]

