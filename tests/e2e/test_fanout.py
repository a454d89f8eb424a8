"""Several receivers end to end: `serve -receivers N -receiver-block B` on the
simulated camera, one `lumrake record` on each data port, and the series read
back through the master file that receiver 0 writes: every frame in order,
byte-exact against the camera's pattern, present everywhere; with one
receiver, the single file as before."""
import json
import os
import signal
import time

import bitshuffle  # noqa: F401 (the HDF5 filter of compressed frames comes with it)
import h5py
import numpy as np
import pytest

from test_fanout_serve import MODES, start, statistics, wait_frames
from test_record import record, wait_for  # noqa: F401 (record is a fixture)
from test_serve_support import TRIGGERED, camera_frame_number, trigger


def recorders(record, svc, folder, receivers, *args):
    """One recorder per data port, each counted by the service before it returns."""
    recs = [record(f"tcp://127.0.0.1:{svc.data + i}", folder, "-series", "1", *args) for i in range(receivers)]
    wait_for(lambda: statistics(svc)["receivers"] == receivers, f"{receivers} recorders connected", timeout=20)
    return recs


def finished(recs):
    for i, r in enumerate(recs):
        status, out, err = r.wait()
        assert status == 0, f"recorder {i}: {err}"


def exact_frames(data, present, numbers):
    """The frames at the positions where present is 1 are the camera's, in
    order, and carry their position's frame number."""
    camera_n = 0
    for position in np.flatnonzero(present):
        assert numbers[position] == position + 1
        camera_n = camera_frame_number(data[position], camera_n + 1)


@pytest.mark.parametrize("receivers,block,mode,lz4", [
    (1, 1, "fixed", False),
    (2, 1, "fixed", True),
    (2, 4, "continuous, stopped", False),
    (3, 4, "fixed", False),
    (3, 1, "continuous, stopped", True),
    (3, 4, "continuous, stopped", True),
])
def test_the_master_reads_as_one_series(service, record, tmp_path, receivers, block, mode, lz4):
    m = MODES[mode]
    svc = start(service, receivers, block, ["-series-messages"])
    recs = recorders(record, svc, tmp_path, receivers)
    features = [("ExposureTime", 0.0001), ("FrameRate", 200), ("PixelEncoding", "Mono32" if lz4 else "Mono16")]
    svc.configure(features + m["features"], lz4=lz4)
    assert svc.call("POST", "/arm") == (200, "")
    if m["stop"]:
        wait_frames(svc, 11)
        assert svc.call("POST", "/stop") == (200, "")
    svc.wait_state("IDLE")
    finished(recs)
    doc = statistics(svc)
    sent = doc["frames_sent"]
    assert sent >= 11

    names = sorted(os.listdir(tmp_path))
    if receivers == 1:
        assert names == ["series_000001.h5"], "one file, no master"
    else:
        assert names == ["series_000001.h5"] + [f"series_000001_{i}.h5" for i in range(receivers)]
    with h5py.File(tmp_path / "series_000001.h5", "r") as f:
        data = f["/entry/data/data"]
        assert data.shape[0] == sent
        numbers = f["/entry/data/frame_number"][()]
        present = f["/entry/data/present"][()] if receivers > 1 else np.ones(sent, np.uint8)
        if doc["frames_lost"] == 0:
            assert present.tolist() == [1] * sent
        exact_frames(data[()], present, numbers)
        assert f["/entry/entry_identifier"][()].decode() == str(doc["series_id"])
    for i in range(1, receivers):
        with h5py.File(tmp_path / f"series_000001_{i}.h5", "r") as f:
            assert f["/entry/end"][()].decode() == "complete"


def test_a_receiver_killed_mid_series(service, record, tmp_path):
    """Receiver 1 of 2 killed after frame 4: the acquisition fails, receiver 0
    keeps its frames, and the master reads them exact beside receiver 1's
    that reached its disk (present 1) and the rest (present 0)."""
    svc = start(service, 2, 1, ["-series-messages"])
    recs = recorders(record, svc, tmp_path, 2, "-flush-seconds", "0")
    svc.configure(TRIGGERED + [("CycleMode", "Fixed"), ("FrameCount", 10)])
    assert svc.call("POST", "/arm") == (200, "")
    for n in range(1, 5):
        trigger(svc)
        wait_frames(svc, n)
    part = tmp_path / "series_000001_1.h5"

    def flushed_two():
        try:
            with h5py.File(part, "r", swmr=True) as f:
                return int(f["/entry/data/present"][()].sum()) == 2
        except OSError:
            return False

    wait_for(flushed_two, "receiver 1's two frames on its disk", timeout=20)
    os.kill(recs[1].proc.pid, signal.SIGKILL)
    deadline = time.monotonic() + 30
    while svc.state()["state"] != "ERROR":
        assert time.monotonic() < deadline, svc.log()
        trigger(svc)  # frame 5 is receiver 0's, frame 6 receiver 1's, which is gone
        time.sleep(0.05)
    status, out, err = recs[0].wait()
    with h5py.File(tmp_path / "series_000001.h5", "r", swmr=True) as f:
        present = f["/entry/data/present"][()]
        assert present[:4].tolist() == [1, 1, 1, 1]
        assert present[5::2].tolist() == [0] * len(present[5::2]), "receiver 1's later frames are not there"
        exact_frames(f["/entry/data/data"][()], present, f["/entry/data/frame_number"][()])
    with h5py.File(tmp_path / "series_000001_0.h5", "r") as f:
        assert f["/entry/end"][()].decode().startswith("incomplete"), "the series failed"


def test_the_master_read_live_while_a_continuous_series_is_recorded(service, record, tmp_path):
    """A reader opens the master at the start of a 10 s Continuous series on
    two receivers and refreshes it: its length grows, and the frames it
    reads are exact; at the end it holds every frame sent."""
    svc = start(service, 2, 4, ["-series-messages"])
    recs = recorders(record, svc, tmp_path, 2, "-flush-seconds", "1")
    svc.configure([("ExposureTime", 0.0001), ("FrameRate", 50), ("CycleMode", "Continuous"), ("FrameCount", 0)])
    assert svc.call("POST", "/arm") == (200, "")
    began = time.monotonic()
    master = tmp_path / "series_000001.h5"
    wait_for(master.exists, "the master made at the series' start")
    lengths = []
    with h5py.File(master, "r", swmr=True) as f:
        data, present = f["/entry/data/data"], f["/entry/data/present"]
        while time.monotonic() - began < 10:
            data.refresh()
            present.refresh()
            length = data.shape[0]
            if length and (not lengths or length > lengths[-1]):
                lengths.append(length)
                stored = present[()]
                # The newest frames the reader sees complete are the camera's.
                last = np.flatnonzero(stored)[-3:]
                camera_n = 0
                for position in last:
                    camera_n = camera_frame_number(data[position], max(camera_n + 1, position + 1))
            time.sleep(0.25)
        assert svc.call("POST", "/stop") == (200, "")
        svc.wait_state("IDLE")
        finished(recs)
    assert len(lengths) >= 5, f"the length grew only {len(lengths)} times: {lengths}"
    sent = statistics(svc)["frames_sent"]
    with h5py.File(master, "r") as f:
        assert f["/entry/data/data"].shape[0] == sent
        present = f["/entry/data/present"][()]
        assert present.tolist() == [1] * sent
        exact_frames(f["/entry/data/data"][()], present, f["/entry/data/frame_number"][()])
