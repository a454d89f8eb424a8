"""`lumrake record` as one of several receivers: N recorders, each fed by
its own hand-made PUSH stream as `serve -receivers N` shares one (frame n to
receiver ((n - 1) div B) mod N, the other messages to all), and the master
file that receiver 0 writes read with h5py: frame by frame, after a receiver
was killed, after the folder moved, and live while the series grows."""
import json
import os
import shutil
import signal

import bitshuffle
import h5py
import numpy as np
import pytest

from test_record import record, wait_for  # noqa: F401 (record is a fixture)
from test_record_durability import Pusher

WIDTH, HEIGHT = 6, 4
UUID = "5b2c0d1e-7a3f-4e9b-8c21-0fedcba98765"


def pixels(n):
    return ((np.arange(WIDTH * HEIGHT, dtype=np.uint32) * 5 + 11 * n) % 65536).astype("<u2").reshape(HEIGHT, WIDTH)


class SharedStream:
    """One series sent to N receivers, each on its own PUSH socket.
    messages: with start messages (and the end's receiver counts), as
    `serve -receivers N -series-messages` sends them; else plain."""

    def __init__(self, receivers, block, frame_count=0, lz4=False, messages=True, series_id=3):
        self.n, self.b = receivers, block
        self.frame_count, self.lz4, self.messages, self.id = frame_count, lz4, messages, series_id
        self.pushers = [Pusher() for _ in range(receivers)]
        self.sent = [0] * receivers
        self.config = {"PixelEncoding": "Mono16", "CycleMode": "Fixed" if frame_count else "Continuous",
                       "FrameCount": frame_count or 1}

    def receiver(self, n):
        return (n - 1) // self.b % self.n

    def close(self):
        for p in self.pushers:
            p.close()

    def _send(self, i, header, data=b""):
        self.pushers[i]._push.send_multipart([json.dumps(header).encode(), data])

    def start(self):
        if not self.messages:
            return
        for i in range(self.n):
            self._send(i, {"type": "start", "series_id": self.id, "series_unique_id": UUID,
                           "frame_count": self.frame_count,
                           "image_meta": {"width": WIDTH, "height": HEIGHT, "encoding": "Mono16", "element_size": 2,
                                          "lz4_compression": self.lz4},
                           "detector_config": self.config, "receiver_config": {"run": 1}, "user_image_appendix": "",
                           "receiver_index": i, "receivers": self.n, "receiver_block": self.b})

    def frames(self, numbers):
        for n in numbers:
            header = {"frame_number": n,
                      "image_meta": {"height": HEIGHT, "lz4_compression": self.lz4, "timestamp_clock": 10 * n,
                                     "timestamp_system": 1000 + n, "width": WIDTH},
                      "receiver_config": {"run": 1}, "detector_config": self.config}
            if self.messages:
                header["series_id"] = self.id
            data = bitshuffle.compress_lz4(pixels(n), 0) if self.lz4 else pixels(n)
            i = self.receiver(n)
            self._send(i, header, data.tobytes())
            self.sent[i] += 1

    def end(self, receivers=None):
        for i in receivers if receivers is not None else range(self.n):
            header = {"frame_number": 0, "image_meta": None, "receiver_config": None, "detector_config": {}}
            if self.messages:
                header.update({"series_id": self.id, "frames_sent": sum(self.sent), "frames_lost": 0,
                               "receiver_index": i, "receiver_frames_sent": self.sent[i]})
            self._send(i, header)


@pytest.fixture
def shared():
    made = []

    def make(*args, **kwargs):
        s = SharedStream(*args, **kwargs)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def recorders(record, stream, folder, *args):
    """One `lumrake record` per receiver; without start messages each is
    told its place."""
    out = []
    for i in range(stream.n):
        place = [] if stream.messages else ["-receiver-index", str(i), "-receivers", str(stream.n),
                                            "-receiver-block", str(stream.b)]
        out.append(record(stream.pushers[i].address, folder, "-series", "1", *place, *args))
    return out


def check_master(path, frames, stored, swmr=False):
    """The master at path has `frames` positions; frame n is there, byte for
    byte, exactly when n is in stored, else pixels and frame number 0."""
    with h5py.File(path, "r", swmr=swmr) as f:
        data, present = f["/entry/data/data"], f["/entry/data/present"]
        assert data.shape == (frames, HEIGHT, WIDTH)
        want_present = [1 if n in stored else 0 for n in range(1, frames + 1)]
        assert list(present[()]) == want_present
        assert list(f["/entry/data/frame_number"][()]) == [n if n in stored else 0 for n in range(1, frames + 1)]
        assert list(f["/entry/instrument/detector/timestamp_clock"][()]) == [
            10 * n if n in stored else 0 for n in range(1, frames + 1)]
        everything = data[()]
        for n in range(1, frames + 1):
            want = pixels(n) if n in stored else np.zeros((HEIGHT, WIDTH), "<u2")
            np.testing.assert_array_equal(everything[n - 1], want, err_msg=f"frame {n}")
        return f.attrs["default"], f["/entry/data"].attrs["signal"], int(f["/entry/receivers"][()])


@pytest.mark.parametrize("receivers,block,frame_count,lz4,messages", [
    (3, 2, 20, False, True),
    (2, 1, 0, True, False),
    (4, 3, 0, False, True),
], ids=["Fixed, 3 in blocks of 2, start messages", "Continuous compressed, 2, told by options",
        "Continuous, 4 in blocks of 3"])
def test_every_frame_in_order_through_the_master(record, shared, tmp_path, receivers, block, frame_count, lz4,
                                                  messages):
    stream = shared(receivers, block, frame_count=frame_count, lz4=lz4, messages=messages)
    folder = tmp_path / "run"
    folder.mkdir()
    recs = recorders(record, stream, folder)
    sent = frame_count or 17
    stream.start()
    stream.frames(range(1, sent + 1))
    stream.end()
    for i, r in enumerate(recs):
        status, out, err = r.wait()
        assert status == 0, err
        assert out.startswith(f"series_000001_{i}.h5: ") and out.endswith(", complete\n"), out
        assert f", receiver {i} of {receivers} in blocks of {block}" in out
    assert sorted(os.listdir(folder)) == sorted(["series_000001.h5"] + [f"series_000001_{i}.h5"
                                                                        for i in range(receivers)])
    assert check_master(folder / "series_000001.h5", sent, set(range(1, sent + 1))) == ("entry", "data", receivers)
    with h5py.File(folder / "series_000001_1.h5", "r") as f:
        assert f["/entry/end"].asstr()[()] == "complete"
        assert list(f["/entry/data/present"][()]) == [1] * stream.sent[1]

    # Moved together, and read from a folder without those names.
    moved = tmp_path / "elsewhere" / "moved"
    moved.parent.mkdir()
    shutil.move(str(folder), str(moved))
    cwd = os.getcwd()
    os.chdir(tmp_path)
    try:
        check_master(os.path.relpath(moved / "series_000001.h5"), sent, set(range(1, sent + 1)))
    finally:
        os.chdir(cwd)


def test_a_killed_receiver_leaves_its_flushed_frames_and_the_others_stay_exact(record, shared, tmp_path):
    stream = shared(2, 1, frame_count=10)
    # Flushed after every frame: what the killed one stored is exactly known.
    recs = recorders(record, stream, tmp_path, "-flush-seconds", "0")
    stream.start()
    stream.frames(range(1, 5))

    def flushed():
        try:
            with h5py.File(tmp_path / "series_000001_1.h5", "r", swmr=True) as f:
                return list(f["/entry/data/frame_number"][()])[:2] == [2, 4]
        except (OSError, KeyError):
            return False

    wait_for(flushed, "receiver 1's frames 2 and 4 flushed")
    recs[1].proc.send_signal(signal.SIGKILL)
    recs[1].proc.wait(timeout=10)
    stream.frames(n for n in range(5, 11) if stream.receiver(n) == 0)
    stream.end([0])
    status, out, err = recs[0].wait()
    assert status == 0, err
    # The killed receiver's file is still marked as open by its writer: the
    # master is read as a SWMR reader, which reads it as it was last flushed.
    check_master(tmp_path / "series_000001.h5", 10, {1, 2, 3, 4, 5, 7, 9}, swmr=True)


def test_a_growing_continuous_series_read_live(record, shared, tmp_path):
    stream = shared(2, 2)
    recs = recorders(record, stream, tmp_path)
    stream.start()
    master = tmp_path / "series_000001.h5"
    wait_for(master.exists, "the master made at the start")
    stream.frames(range(1, 7))
    with h5py.File(master, "r", swmr=True) as f:
        data, present = f["/entry/data/data"], f["/entry/data/present"]
        for upto in (6, 13):
            def grown():
                data.refresh()
                present.refresh()
                return data.shape[0] >= upto and present.shape[0] >= upto and all(present[:upto])

            wait_for(grown, f"frames 1..{upto} seen live", timeout=20)
            assert data.shape[0] == upto
            for n in range(1, upto + 1):
                np.testing.assert_array_equal(data[n - 1], pixels(n), err_msg=f"frame {n}")
            if upto == 6:
                stream.frames(range(7, 14))
        # The reader still holds the master (and through it the receivers'
        # files) when the series ends: the end records are written all the same.
        stream.end()
        for r in recs:
            status, out, err = r.wait()
            assert status == 0, err
    for i in range(2):
        with h5py.File(tmp_path / f"series_000001_{i}.h5", "r") as f:
            assert f["/entry/end"][()].decode() == "complete"
    check_master(master, 13, set(range(1, 14)))


def test_receiver_options_and_a_taken_master_name_are_refused(record, tmp_path):
    (tmp_path / "series_000001.h5").write_bytes(b"keep")  # of a recording with one receiver
    cases = [
        (["-receivers", "0"], "-receivers must be 1 to 64, not 0"),
        (["-receivers", "65"], "-receivers must be 1 to 64, not 65"),
        (["-receivers", "3", "-receiver-index", "3"], "-receiver-index must be 0 to 2 (-receivers 3), not 3"),
        (["-receiver-index", "-1"], "-receiver-index must be 0 to 0 (-receivers 1), not -1"),
        (["-receiver-block", "0"], "-receiver-block must be 1 or more, not 0"),
        (["-receivers", "2"], "series_000001.h5 exists already"),
    ]
    for args, text in cases:
        r = record("tcp://127.0.0.1:9", tmp_path, *args)
        status, out, err = r.wait()
        assert status == 1 and text in out + err, (args, out, err)
    assert (tmp_path / "series_000001.h5").read_bytes() == b"keep"
