"""`lumrake record` killed, or with its disk full: what the file holds
afterwards, read with h5py. A killed recorder's file is still marked as open
by its writer, so it is read in SWMR mode; one closed after a full disk is
read plainly."""
import json
import os
import re
import shutil
import signal
import subprocess
import time

import h5py
import numpy as np
import pytest
import zmq

from conftest import free_port
from test_record import END_OF_SERIES, STEADY, record, wait_for  # noqa: F401 (record is a fixture)
from test_serve_support import HEIGHT, WIDTH, camera_frame_number, sim_frame


def header(n, width, height):
    return json.dumps({"frame_number": n,
                       "image_meta": {"height": height, "lz4_compression": False, "timestamp_clock": 10 * n,
                                      "timestamp_system": 1000 + n, "width": width},
                       "receiver_config": None, "detector_config": {"PixelEncoding": "Mono16"}}).encode()


def pixels(n, width, height):
    return (np.arange(width * height, dtype="<u2") + 7 * n).reshape(height, width)


class Pusher:
    """A bound PUSH socket for a hand-made stream."""

    def __init__(self):
        self.port = free_port()
        self.address = f"tcp://127.0.0.1:{self.port}"
        self._ctx = zmq.Context()
        self._push = self._ctx.socket(zmq.PUSH)
        self._push.setsockopt(zmq.SNDTIMEO, 20000)  # the first send waits for record to connect
        self._push.bind(self.address)

    def frames(self, numbers, width, height):
        for n in numbers:
            self._push.send_multipart([header(n, width, height), pixels(n, width, height).tobytes()])

    def frames_until_gone(self, numbers, width, height, proc):
        """As frames, to a recorder that may exit before it has them all:
        stops at the first frame that finds no receiver once proc has exited."""
        for n in numbers:
            parts = [header(n, width, height), pixels(n, width, height).tobytes()]
            deadline = time.monotonic() + 20
            while True:
                try:
                    self._push.send_multipart(parts, zmq.NOBLOCK)
                    break
                except zmq.Again:
                    if proc.poll() is not None:
                        return
                    assert time.monotonic() < deadline, f"frame {n} not taken in 20 s by a recorder still running"
                    time.sleep(0.01)

    def end(self):
        self._push.send_multipart([END_OF_SERIES, b""])

    def close(self):
        self._push.close(linger=1000)
        self._ctx.term()


@pytest.fixture
def pusher():
    p = Pusher()
    yield p
    p.close()


def flushed_frame_numbers(path):
    """What a SWMR reader sees of the file being written: its frame numbers,
    or None while it cannot be opened."""
    try:
        with h5py.File(path, "r", swmr=True) as f:
            return list(f["/entry/data/frame_number"])
    except (OSError, KeyError):
        return None


def check_camera_frames(f):
    """The frame numbers run 1..count, the frames with them, each the simulator's."""
    numbers = list(f["/entry/data/frame_number"])
    data = f["/entry/data/data"]
    assert numbers == list(range(1, len(numbers) + 1))
    assert data.shape == (len(numbers), HEIGHT, WIDTH)
    assert len(f["/entry/instrument/detector/timestamp_clock"]) == len(numbers)
    camera_n = 0
    for i in range(len(numbers)):
        camera_n = camera_frame_number(data[i], camera_n + 1)
        assert np.array_equal(data[i], sim_frame(camera_n))
    return len(numbers)


def kill_idle(record, service, pusher, tmp_path):
    """Frames 1..5 arrive, the recorder flushes them while waiting: all five survive."""
    rec = record(pusher.address, tmp_path)
    pusher.frames(range(1, 6), 4, 2)
    part = tmp_path / "series_000001.h5.part"
    wait_for(lambda: flushed_frame_numbers(part) == [1, 2, 3, 4, 5], "the five frames flushed")
    rec.proc.send_signal(signal.SIGKILL)
    rec.proc.wait(timeout=10)
    with h5py.File(part, "r", swmr=True) as f:
        assert list(f["/entry/data/frame_number"]) == [1, 2, 3, 4, 5]
        assert f["/entry/data/data"].shape == (5, 2, 4)
        for i in range(5):
            assert np.array_equal(f["/entry/data/data"][i], pixels(i + 1, 4, 2))
        assert list(f["/entry/instrument/detector/timestamp_clock"]) == [10, 20, 30, 40, 50]


def kill_streaming(lz4):
    """The camera keeps sending; the kill comes between two flushes: every
    frame of the last flush survives, with its number, and nothing else."""
    def run(record, service, pusher, tmp_path):
        svc = service()
        svc.configure(STEADY + [("CycleMode", "Continuous")], lz4=lz4)
        rec = record(f"tcp://127.0.0.1:{svc.data}", tmp_path)
        svc.wait_log("receiver connected")
        assert svc.call("POST", "/arm") == (200, "")
        part = tmp_path / "series_000001.h5.part"
        seen = wait_for(lambda: len(flushed_frame_numbers(part) or []) >= 5 and flushed_frame_numbers(part),
                        "five frames flushed", timeout=20)
        rec.proc.send_signal(signal.SIGKILL)
        rec.proc.wait(timeout=10)
        with h5py.File(part, "r", swmr=True) as f:
            assert check_camera_frames(f) >= len(seen)
    return run


KILLED = {
    "idle after the last frame": kill_idle,
    "while frames arrive": kill_streaming(lz4=False),
    "while compressed frames arrive": kill_streaming(lz4=True),
}


@pytest.mark.parametrize("case", KILLED.keys())
def test_a_killed_recorder_leaves_every_frame_up_to_the_last_flush(record, service, pusher, tmp_path, case):
    KILLED[case](record, service, pusher, tmp_path)


@pytest.fixture
def small_disk(tmp_path):
    """A 6 MiB tmpfs, 2 MiB of it taken by a ballast file that the test can remove."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    disk = tmp_path / "disk"
    disk.mkdir()
    mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=6m", "tmpfs", str(disk)], capture_output=True)
    if mount.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mount.stderr.decode().strip()}")
    try:
        (disk / "ballast").write_bytes(b"\1" * (2 << 20))
        yield disk
    finally:
        subprocess.run(["umount", "-l", str(disk)], check=False)


SIDE = 256  # 128 KiB frames: the series fills the disk after some 20 of them


def check_full_disk_file(path):
    """The file left by a series that filled the disk: closed, frames 1..k
    exact, the failure in its end record. Returns k."""
    with h5py.File(path, "r") as f:
        numbers = list(f["/entry/data/frame_number"])
        k = len(numbers)
        assert 1 <= k < 60
        assert numbers == list(range(1, k + 1))
        assert f["/entry/data/data"].shape == (k, SIDE, SIDE)
        for i in range(k):
            assert np.array_equal(f["/entry/data/data"][i], pixels(i + 1, SIDE, SIDE))
        end = f["/entry/end"][()].decode()
        assert re.fullmatch(rf"incomplete: frame {k + 1} could not be stored: .*No space left on device", end), end
        assert [p.decode() for p in f["/entry/problems"]] == [end[len("incomplete: "):]]
    return k


def test_a_full_disk_ends_the_series_and_the_next_series_is_recorded_once_there_is_room(record, pusher, small_disk):
    rec = record(pusher.address, small_disk)
    pusher.frames(range(1, 61), SIDE, SIDE)
    pusher.end()
    # A second series while the disk is still full: let go.
    pusher.frames(range(1, 4), SIDE, SIDE)
    pusher.end()
    wait_for(lambda: "could not record a series" in rec.err(), "the second series let go")
    (small_disk / "ballast").unlink()
    pusher.frames(range(1, 4), SIDE, SIDE)
    pusher.end()
    wait_for(lambda: "series_000002.h5: 3 frames" in rec.out(), "the third series recorded")
    rec.proc.send_signal(signal.SIGTERM)
    status, out, err = rec.wait()
    assert status == 1
    k = check_full_disk_file(small_disk / "series_000001.incomplete.h5")
    lines = err.splitlines()
    assert re.fullmatch(rf"series_000001: cut short: frame {k + 1} could not be stored: .*No space left on device",
                        lines[1]), err
    assert re.fullmatch(r"could not record a series: .*No space left on device; letting it go", lines[2]), err
    assert len(lines) == 3, err
    assert sorted(p.name for p in small_disk.iterdir()) == ["series_000001.incomplete.h5", "series_000002.h5"]
    with h5py.File(small_disk / "series_000002.h5", "r") as f:
        assert list(f["/entry/data/frame_number"]) == [1, 2, 3]
        assert f["/entry/end"][()].decode() == "complete"
    assert out.splitlines()[-1] == "error: 2 of 3 series incomplete"


def test_a_full_disk_ends_a_run_of_a_set_number_of_series_at_once(record, pusher, small_disk):
    rec = record(pusher.address, small_disk, "-series", "3", "-q")
    pusher.frames_until_gone(range(1, 61), SIDE, SIDE, rec.proc)
    status, out, err = rec.wait()
    assert status == 1
    k = check_full_disk_file(small_disk / "series_000001.incomplete.h5")
    assert re.fullmatch(rf"error: {re.escape(str(small_disk))}/series_000001.h5.part: could not write frame {k + 1}: "
                        r".*No space left on device\n", out), out
    assert sorted(p.name for p in small_disk.iterdir()) == ["ballast", "series_000001.incomplete.h5"]
