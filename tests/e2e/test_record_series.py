"""`lumrake record` on a stream with series messages (a start message before
each series, frames that name their series, an end message with the
service's counts), pushed from Python as `serve -series-messages` sends it,
and on today's stream; the files read back with h5py, the default plot with
silx's NeXus helpers."""
import json

import bitshuffle
import h5py
import numpy as np
import pytest

from test_record import record, wait_for  # noqa: F401 (record is a fixture)
from test_record_durability import Pusher

try:
    from silx.io import nxdata
except ImportError:  # Debian's python3-silx
    nxdata = None

WIDTH, HEIGHT = 6, 4
UUID = "3f1c2a4e-9b7d-4c1e-8f00-0123456789ab"


def pixels(series_id, n):
    """Frame n of a series: differs per frame and per series."""
    return ((np.arange(WIDTH * HEIGHT, dtype=np.uint32) * 3 + 7 * n + 1000 * series_id) % 65536).astype(
        "<u2").reshape(HEIGHT, WIDTH)


class Series:
    """The messages of one series. numbered: as `serve -series-messages` sends
    them; else as today (no start message, nothing added to frames and end).
    timestamps: the camera's metadata time stamps are on."""

    def __init__(self, series_id, lz4=False, numbered=True, timestamps=None, frame_count=0):
        self.id = series_id
        self.lz4 = lz4
        self.numbered = numbered
        self.timestamps = numbered if timestamps is None else timestamps
        self.config = {"PixelEncoding": "Mono16", "CycleMode": "Fixed" if frame_count else "Continuous",
                       "FrameCount": frame_count or 1, "MetadataEnable": self.timestamps, "MetadataTimestamp": True,
                       "PixelWidth": 6.5, "PixelHeight": 6.5}
        self.frame_count = frame_count

    def start(self, **changes):
        header = {"type": "start", "series_id": self.id, "series_unique_id": UUID, "frame_count": self.frame_count,
                  "image_meta": {"width": WIDTH, "height": HEIGHT, "encoding": "Mono16", "element_size": 2,
                                 "lz4_compression": self.lz4},
                  "detector_config": self.config, "receiver_config": {"run": 3}, "user_image_appendix": "sample"}
        header.update(changes)
        return [json.dumps(header).encode(), b""]

    def frame_time(self, n):
        return 5000 + 40 * n

    def frame(self, n):
        meta = {"height": HEIGHT, "lz4_compression": self.lz4, "timestamp_clock": 10 * n}
        if self.timestamps:
            meta["timestamp_frame"] = self.frame_time(n)
        meta.update({"timestamp_system": 1000 + n, "width": WIDTH})
        header = {"frame_number": n, "image_meta": meta, "receiver_config": {"run": 3},
                  "detector_config": self.config, "user_image_appendix": "sample"}
        if self.numbered:
            header["series_id"] = self.id
        data = pixels(self.id, n)
        data = bitshuffle.compress_lz4(data, 0) if self.lz4 else data
        return [json.dumps(header).encode(), data.tobytes()]

    def end(self, frames_sent, frames_lost=0):
        header = {"frame_number": 0, "image_meta": None, "receiver_config": None, "detector_config": {}}
        if self.numbered:
            header.update({"series_id": self.id, "frames_sent": frames_sent, "frames_lost": frames_lost})
        return [json.dumps(header).encode(), b""]


@pytest.fixture
def pusher():
    p = Pusher()
    yield p
    p.close()


def send(pusher, *messages):
    for m in messages:
        pusher._push.send_multipart(m)


def check_frames(f, series_id, numbers):
    """The file holds exactly frames `numbers` of the series, as sent."""
    assert list(f["/entry/data/frame_number"]) == numbers
    data = f["/entry/data/data"]
    assert data.shape == (len(numbers), HEIGHT, WIDTH)
    for i, n in enumerate(numbers):
        np.testing.assert_array_equal(data[i], pixels(series_id, n))
    detector = f["/entry/instrument/detector"]
    assert list(detector["timestamp_clock"]) == [10 * n for n in numbers]
    assert list(detector["timestamp_system"]) == [1000 + n for n in numbers]


def check_default_plot(f, frames):
    if nxdata is None:
        return
    default = nxdata.get_default(f)
    assert default is not None and default.is_valid
    assert default.signal.name == "/entry/data/data"
    assert default.signal.shape == (frames, HEIGHT, WIDTH)


@pytest.mark.parametrize("numbered", [True, False], ids=["start messages", "today's stream"])
@pytest.mark.parametrize("lz4", [False, True], ids=["uncompressed", "compressed"])
def test_a_series_becomes_one_file_with_its_ids_and_counts(record, pusher, tmp_path, lz4, numbered):
    series = Series(7, lz4=lz4, numbered=numbered, frame_count=3)
    rec = record(pusher.address, tmp_path, "-series", "1")
    part = tmp_path / "series_000001.h5.part"
    if numbered:
        send(pusher, series.start())
        # The file is there before its first frame, with its shape.
        def opened():
            # Made, then locked by its writer until it is ready for readers.
            try:
                return h5py.File(part, "r", swmr=True)
            except OSError:
                return None

        with wait_for(opened, "the file made at the start message, open to readers") as f:
            assert f["/entry/data/data"].shape == (0, HEIGHT, WIDTH)
            assert f["/entry/data/data"].dtype == np.uint16
    send(pusher, *(series.frame(n) for n in (1, 2, 3)), series.end(3))
    status, out, err = rec.wait()
    assert status == 0, err
    assert err.splitlines()[1:] == []
    shape = f"{WIDTH}x{HEIGHT} Mono16{' lz4' if lz4 else ''}"
    assert out.startswith(f"series_000001.h5: 3 frames (1..3), {shape}, "), out
    assert out.endswith(", complete\n"), out
    assert [p.name for p in tmp_path.iterdir()] == ["series_000001.h5"]

    with h5py.File(tmp_path / "series_000001.h5", "r") as f:
        check_frames(f, 7, [1, 2, 3])
        if lz4:
            assert f["/entry/data/data"].id.get_create_plist().get_filter(0)[0] == 32008
        entry, detector = f["/entry"], f["/entry/instrument/detector"]
        assert json.loads(detector["receiver_config"][()]) == {"run": 3}
        assert detector["user_image_appendix"].asstr()[()] == "sample"
        assert f["/entry/end"].asstr()[()] == "complete"
        assert len(f["/entry/problems"]) == 0
        if numbered:
            assert entry["entry_identifier"].asstr()[()] == "7"
            assert entry["entry_identifier_uuid"].asstr()[()] == UUID
            assert entry["entry_identifier_uuid"].attrs["version"] == "4"
            assert detector["frames_sent"][()] == 3
            assert detector["frames_lost"][()] == 0
            assert detector["frames_refused"][()] == 0
            assert list(detector["timestamp_frame"]) == [series.frame_time(n) for n in (1, 2, 3)]
            assert detector["timestamp_frame"].attrs["units"] == "us"
            assert detector["timestamp_frame"].dtype == np.int64
        else:
            for name in ("entry_identifier", "entry_identifier_uuid"):
                assert name not in entry
            for name in ("frames_sent", "frames_lost", "frames_refused", "timestamp_frame"):
                assert name not in detector
        check_default_plot(f, 3)


def test_the_start_of_a_series_ends_the_open_one_and_its_stray_frames_are_refused(record, pusher, tmp_path):
    old, new = Series(7), Series(8)
    rec = record(pusher.address, tmp_path, "-series", "2")
    send(pusher, old.start(), old.frame(1), old.frame(2),
         new.start(), old.frame(3), new.frame(1), new.frame(2), old.frame(4), new.end(2))
    status, out, err = rec.wait()
    assert status == 1
    assert err.splitlines()[1:] == [
        "series_000001: cut short: a new series started before the end of series 7",
        "series_000002: frame 3 of series 7, which has ended: refused, not stored; its further frames are counted"]
    first, second, error = out.splitlines()
    assert first.startswith(f"series_000001.incomplete.h5: 2 frames (1..2), {WIDTH}x{HEIGHT} Mono16, "), out
    assert first.endswith(", incomplete: a new series started before the end of series 7"), out
    assert second.startswith(f"series_000002.h5: 2 frames (1..2), {WIDTH}x{HEIGHT} Mono16, "), out
    assert second.endswith(", 2 frames of other series refused, complete"), out
    assert error == "error: 1 of 2 series incomplete"
    with h5py.File(tmp_path / "series_000001.incomplete.h5", "r") as f:
        check_frames(f, 7, [1, 2])
        assert f["/entry/entry_identifier"].asstr()[()] == "7"
        assert f["/entry/end"].asstr()[()] == "incomplete: a new series started before the end of series 7"
        assert "frames_sent" not in f["/entry/instrument/detector"]
    with h5py.File(tmp_path / "series_000002.h5", "r") as f:
        check_frames(f, 8, [1, 2])
        assert f["/entry/entry_identifier"].asstr()[()] == "8"
        assert f["/entry/instrument/detector/frames_refused"][()] == 2
        assert f["/entry/instrument/detector/frames_sent"][()] == 2
        assert f["/entry/end"].asstr()[()] == "complete"
        check_default_plot(f, 2)


# (messages of series 7, lines on stderr after the first, frames stored, end record)
INCOMPLETE = {
    "fewer frames stored than sent": (
        lambda s: [s.start(), s.frame(1), s.frame(2), s.end(3)],
        ["series_000001: the end of the series counts 3 frames sent, 2 stored"], [1, 2],
        "incomplete: the end of the series counts 3 frames sent, 2 stored"),
    "a start message without image_meta": (
        lambda s: [s.start(image_meta=None), s.frame(1), s.frame(2), s.end(2)],
        ["malformed start message: no image_meta object; the series is recorded from its first frame"], [1, 2],
        "incomplete: malformed start message: no image_meta object; the series is recorded from its first frame"),
    "a start message whose frame_count is a text": (
        lambda s: [s.start(frame_count="3"), s.frame(1), s.end(1)],
        ['malformed start message: frame_count is not an integer: "3"; the series is recorded from its first frame'],
        [1], 'incomplete: malformed start message: frame_count is not an integer: "3"'),
}


@pytest.mark.parametrize("case", INCOMPLETE.keys())
def test_a_series_that_does_not_add_up_is_incomplete_with_the_reason(record, pusher, tmp_path, case):
    messages, reported, stored, end = INCOMPLETE[case]
    series = Series(7)
    rec = record(pusher.address, tmp_path, "-series", "1")
    send(pusher, *messages(series))
    status, out, err = rec.wait()
    assert status == 1
    assert err.splitlines()[1:] == reported
    assert out.endswith("error: 1 of 1 series incomplete\n"), out
    assert [p.name for p in tmp_path.iterdir()] == ["series_000001.incomplete.h5"]
    with h5py.File(tmp_path / "series_000001.incomplete.h5", "r") as f:
        check_frames(f, 7, stored)
        assert f["/entry/end"].asstr()[()].startswith(end)
        assert list(f["/entry/problems"].asstr()[()]) == reported_problems(reported)
        assert f["/entry/entry_identifier"].asstr()[()] == "7"
        assert list(f["/entry/instrument/detector/timestamp_frame"]) == [series.frame_time(n) for n in stored]


def reported_problems(lines):
    """The problems as the file keeps them: without the file's name."""
    return [line.split(": ", 1)[1] if line.startswith("series_") else line for line in lines]


def test_malformed_start_messages_cost_little_and_the_next_series_is_recorded(record, pusher, tmp_path):
    # Start messages whose series_unique_id is no UUID: each is reported as
    # an excerpt, past 64 KiB only counted; then a good series.
    series = Series(8)
    rec = record(pusher.address, tmp_path, "-series", "1")
    for size in [int(1.1 * (1 << 20))] * 20 + [4096] * 380:
        send(pusher, Series(7).start(series_unique_id="u" * size))
    send(pusher, series.start(), series.frame(1), series.end(1))
    status, out, err = rec.wait(timeout=60)
    assert status == 0, err[:2000]
    assert len(err) < 80_000
    lines = err.splitlines()[1:]
    assert lines[0] == ('malformed start message: series_unique_id is not a UUID: "' + "u" * 142 + " \u2026")
    assert all(len(line.encode()) <= 230 for line in lines), max(lines, key=len)
    assert lines[-1] == "more problems; only their number is kept"
    assert out.startswith("series_000001.h5: 1 frames (1..1), "), out
    with h5py.File(tmp_path / "series_000001.h5", "r") as f:
        check_frames(f, 8, [1])
        assert f["/entry/entry_identifier"].asstr()[()] == "8"
        assert f["/entry/end"].asstr()[()] == "complete"
