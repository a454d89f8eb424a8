"""`lumrake record` end to end: serve on the simulated camera (or a
hand-made stream), record on its data port, and the files read back with
h5py, which finds the bitshuffle filter in the HDF5 library's plugin folder."""
import json
import os
import re
import signal
import subprocess
import tempfile
import time

import h5py
import numpy as np
import pytest
import zmq

from conftest import free_port
from test_serve_support import HEIGHT, WIDTH, camera_frame_number, recv, sim_frame

# Slow enough that a busy machine keeps up with the camera (a lost frame
# ends a Fixed series in error), fast enough for short tests.
STEADY = [("ExposureTime", 0.001), ("FrameRate", 25)]
END_OF_SERIES = b'{"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}}'


class Record:
    """`lumrake record` with its output and log in files."""

    def __init__(self, lumrake_bin, env, address, folder, *args):
        self._out = tempfile.NamedTemporaryFile(prefix="lumrake-record-out-")
        self._err = tempfile.NamedTemporaryFile(prefix="lumrake-record-err-")
        self.proc = subprocess.Popen([lumrake_bin, "record", "-dir", str(folder), *args, address], env=env,
                                     stdout=self._out, stderr=self._err)

    def _read(self, f):
        with open(f.name, "rb") as g:
            return g.read().decode(errors="replace")

    def out(self):
        return self._read(self._out)

    def err(self):
        return self._read(self._err)

    def wait(self, timeout=20.0):
        """(status, stdout, stderr) once the process ended on its own."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"record did not end:\n{self.err()}")
        return self.proc.returncode, self.out(), self.err()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self._out.close()
        self._err.close()


@pytest.fixture
def record(lumrake_bin, sim_env):
    """start(address, folder, *args, env=None) runs `lumrake record`."""
    started = []

    def start(address, folder, *args, env=None):
        r = Record(lumrake_bin, env or sim_env, address, folder, *args)
        started.append(r)
        return r

    yield start
    for r in started:
        r.close()


def wait_for(condition, what, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"{what} within {timeout}s")


def published_series(sub, count, timeout=5.0):
    """The headers the meta port published, one list per ended series, until
    count series ended or timeout passed without one more message."""
    series, current = [], []
    while len(series) < count and sub.poll(int(timeout * 1000)):
        header, _ = sub.recv_multipart()
        if header == END_OF_SERIES:
            series.append(current)
            current = []
        else:
            current.append(json.loads(header))
    return series


@pytest.mark.parametrize("encoding,lz4,plugin_when_writing", [
    ("Mono16", False, True),
    ("Mono16", True, True),
    ("Mono32", True, True),
    ("Mono32", False, True),
    # A writer without the plugin declares the same filter values.
    ("Mono16", True, False),
])
def test_series_become_files_that_h5py_reads(service, record, sim_env, tmp_path, encoding, lz4, plugin_when_writing):
    svc = service()
    frames = 4
    svc.configure(STEADY + [("PixelEncoding", encoding), ("CycleMode", "Fixed"), ("FrameCount", frames)], lz4=lz4,
                  receiver={"run": 3})
    assert svc.call("PUT", "/user-image-appendix", "sample <A>") == (200, "")
    (tmp_path / "series_000001.h5").write_bytes(b"not to be touched")
    env = dict(sim_env)
    if not plugin_when_writing:
        empty = tmp_path / "no-plugins"
        empty.mkdir()
        env["HDF5_PLUGIN_PATH"] = str(empty)
    rec = record(f"tcp://127.0.0.1:{svc.data}", tmp_path, "-series", "2", env=env)
    svc.wait_log("receiver connected")
    sub = svc.subscriber()
    # The subscription takes effect asynchronously, so only the second
    # series is compared with what was published.
    for _ in range(2):
        assert svc.call("POST", "/arm") == (200, "")
        svc.wait_state("IDLE", timeout=10)
    status, out, err = rec.wait()
    assert status == 0, err
    published = published_series(sub, 2)
    assert (tmp_path / "series_000001.h5").read_bytes() == b"not to be touched"
    assert sorted(p.name for p in tmp_path.glob("series_*")) == [
        "series_000001.h5", "series_000002.h5", "series_000003.h5"]
    lines = out.splitlines()
    assert len(lines) == 2, out
    dtype = np.uint16 if encoding == "Mono16" else np.uint32
    shape = f"{WIDTH}x{HEIGHT} {encoding}{' lz4' if lz4 else ''}"
    for number, line in zip((2, 3), lines):
        assert line.startswith(f"series_00000{number}.h5: {frames} frames (1..{frames}), {shape}, "), line
        assert line.endswith(", complete"), line

    for name in ("series_000002.h5", "series_000003.h5"):
        with h5py.File(tmp_path / name, "r") as f:
            data = f["/entry/data/data"]
            assert data.shape == (frames, HEIGHT, WIDTH)
            assert data.dtype == dtype
            assert data.chunks == (1, HEIGHT, WIDTH)
            if lz4:
                assert data.id.get_create_plist().get_filter(0)[0] == 32008
            camera_n = 0
            for i in range(frames):
                camera_n = camera_frame_number(data[i], camera_n + 1)
            assert list(f["/entry/data/frame_number"]) == list(range(1, frames + 1))
            detector = f["/entry/instrument/detector"]
            assert json.loads(detector["detector_config"][()])["PixelEncoding"] == encoding
            assert json.loads(detector["receiver_config"][()]) == {"run": 3}
            assert detector["user_image_appendix"][()].decode() == "sample <A>"
            assert f["/entry/end"][()].decode() == "complete"
            assert len(f["/entry/problems"]) == 0
            assert f["/entry"].attrs["NX_class"] == "NXentry"
            assert f.attrs["NX_class"] == "NXroot"
            assert f["/entry/data"].attrs["signal"] == "data"
            clocks = list(detector["timestamp_clock"])
            systems = list(detector["timestamp_system"])
    # The last file against what the meta port published for that series.
    headers = published[-1]
    assert [h["frame_number"] for h in headers] == list(range(1, frames + 1))
    assert clocks == [h["image_meta"]["timestamp_clock"] for h in headers]
    assert systems == [h["image_meta"]["timestamp_system"] for h in headers]


def small_header(n, encoding="Mono16", width=4, height=2, **detector):
    return json.dumps({"frame_number": n,
                       "image_meta": {"height": height, "lz4_compression": False, "timestamp_clock": 10 * n,
                                      "timestamp_system": 1000 + n, "width": width},
                       "receiver_config": None, "detector_config": {"PixelEncoding": encoding, **detector}}).encode()


def small_frame(n):
    return (np.arange(8, dtype="<u2") + 100 * n).tobytes()


def frame_message(n):
    return [small_header(n), small_frame(n)]


# (messages sent, extra options, lines on stderr after the first, file name,
#  frame numbers stored, end record)
HAND_MADE = {
    "gap": ([frame_message(1), frame_message(2), frame_message(5), [END_OF_SERIES, b""]], [],
            ["series_000001: frame 5: frames 3..4 missing"], "series_000001.incomplete.h5", [1, 2, 5],
            "incomplete: frame 5: frames 3..4 missing"),
    "malformed": ([frame_message(1), [b'{"frame_number":2,"image_meta":', b"xx"], [small_header(3), b"short"],
                   frame_message(4), [END_OF_SERIES, b""]], [],
                  ["series_000001: malformed message after frame 1: header is not JSON: ",
                   "series_000001: frame 3: frame 2 missing",
                   "series_000001: frame 3: 5 bytes of pixels, 16 expected; not stored"],
                  "series_000001.incomplete.h5", [1, 4],
                  "incomplete: malformed message after frame 1: header is not JSON: "),
    "silence": ([frame_message(1), frame_message(2)], ["-timeout", "1"],
                ["series_000001: cut short: no message for 1 s"], "series_000001.incomplete.h5", [1, 2],
                "incomplete: no message for 1 s"),
}


@pytest.mark.parametrize("case", HAND_MADE.keys())
def test_hand_made_stream_problems_are_reported_and_recorded(record, tmp_path, case):
    messages, options, reported, name, stored, end = HAND_MADE[case]
    port = free_port()
    ctx = zmq.Context()
    push = ctx.socket(zmq.PUSH)
    push.setsockopt(zmq.SNDTIMEO, 10000)  # the first send waits for record to connect
    push.bind(f"tcp://127.0.0.1:{port}")
    try:
        rec = record(f"tcp://127.0.0.1:{port}", tmp_path, "-series", "1", *options)
        for m in messages:
            push.send_multipart(m)
        status, out, err = rec.wait()
    finally:
        push.close(linger=1000)
        ctx.term()
    assert status == 1
    lines = err.splitlines()
    assert lines[0] == f"recording tcp://127.0.0.1:{port} into {tmp_path}/series_NNNNNN.h5"
    assert len(lines[1:]) == len(reported), err
    for got, want in zip(lines[1:], reported):
        assert got.startswith(want), err
    assert [p.name for p in tmp_path.iterdir()] == [name]
    # The command's error goes where the framework writes errors: after the summary.
    summary, error = out.splitlines()
    assert summary.startswith(f"{name}: {len(stored)} frames ({stored[0]}..{stored[-1]}), 4x2 Mono16, "), out
    assert error == "error: 1 of 1 series incomplete"
    with h5py.File(tmp_path / name, "r") as f:
        assert list(f["/entry/data/frame_number"]) == stored
        for i, n in enumerate(stored):
            assert f["/entry/data/data"][i].tobytes() == small_frame(n)
        assert list(f["/entry/instrument/detector/timestamp_clock"]) == [10 * n for n in stored]
        assert f["/entry/end"][()].decode().startswith(end)
        assert len(f["/entry/problems"]) == len(reported)


def test_series_ended_by_a_camera_fault_is_marked_incomplete(service, record, tmp_path):
    # The fourth wait for a frame fails: serve ends the series in error.
    svc = service(sim="width=64,height=32,row_padding=16,fault=WaitBuffer@4=17")
    svc.configure(STEADY + [("CycleMode", "Fixed"), ("FrameCount", 10)], lz4=True)
    rec = record(f"tcp://127.0.0.1:{svc.data}", tmp_path, "-series", "1", "-q")
    svc.wait_log("receiver connected")
    assert svc.call("POST", "/arm") == (200, "")
    status, out, err = rec.wait()
    assert status == 1
    assert out == "error: 1 of 1 series incomplete\n"
    got = re.fullmatch(r"series_000001: cut short: the series ended after frame (\d+) of 10\n", err)
    assert got, err
    frames = int(got.group(1))
    assert 1 <= frames < 10
    assert svc.wait_state("ERROR")["error"]
    with h5py.File(tmp_path / "series_000001.incomplete.h5", "r") as f:
        assert list(f["/entry/data/frame_number"]) == list(range(1, frames + 1))
        camera_n = 0
        for i in range(frames):
            camera_n = camera_frame_number(f["/entry/data/data"][i], camera_n + 1)
        assert f["/entry/end"][()].decode() == f"incomplete: the series ended after frame {frames} of 10"


@pytest.mark.parametrize("sig,name", [(signal.SIGINT, "SIGINT"), (signal.SIGTERM, "SIGTERM")])
def test_a_stop_signal_closes_the_open_file(service, record, tmp_path, sig, name):
    svc = service()
    svc.configure(STEADY + [("CycleMode", "Continuous")])
    rec = record(f"tcp://127.0.0.1:{svc.data}", tmp_path)
    svc.wait_log("receiver connected")
    assert svc.call("POST", "/arm") == (200, "")
    wait_for(lambda: (tmp_path / "series_000001.h5.part").exists(), "the first frame stored")
    rec.proc.send_signal(sig)
    status, out, err = rec.wait()
    assert status == 1
    assert err.splitlines()[1:] == [f"series_000001: cut short: stopped by {name}"], err
    assert [p.name for p in tmp_path.iterdir()] == ["series_000001.incomplete.h5"]
    with h5py.File(tmp_path / "series_000001.incomplete.h5", "r") as f:
        frames = len(f["/entry/data/frame_number"])
        assert frames >= 1
        assert list(f["/entry/data/frame_number"]) == list(range(1, frames + 1))
        assert f["/entry/data/data"].shape == (frames, HEIGHT, WIDTH)
        assert np.array_equal(f["/entry/data/data"][0], sim_frame(camera_frame_number(f["/entry/data/data"][0], 1)))
        assert f["/entry/end"][()].decode() == f"incomplete: stopped by {name}"
    assert out.startswith(f"series_000001.incomplete.h5: {frames} frames (1..{frames}), ")
    assert out.endswith(f", incomplete: stopped by {name}\nerror: 1 of 1 series incomplete\n")


def test_a_stop_signal_between_series_ends_well(record, tmp_path):
    rec = record(f"tcp://127.0.0.1:{free_port()}", tmp_path)
    wait_for(lambda: rec.err(), "the start line")
    rec.proc.send_signal(signal.SIGTERM)
    status, out, err = rec.wait()
    assert (status, out, list(tmp_path.iterdir())) == (0, "", [])


@pytest.mark.parametrize("args,message", [
    (["-dir", "/no/such/folder", "tcp://127.0.0.1:1"], 'error: -dir "/no/such/folder" is not a folder\n'),
    (["-prefix", "a/b", "tcp://127.0.0.1:1"], "error: -prefix \"a/b\" must be a non-empty file name without '/'\n"),
    (["-series", "-1", "tcp://127.0.0.1:1"], "error: -series must be 0 or more, not -1\n"),
    (["-timeout", "-5", "tcp://127.0.0.1:1"], "error: -timeout must be 0 or more seconds, not -5\n"),
    (["nowhere"], 'error: address must be tcp://host:port, not "nowhere"\n'),
    (["localhost:22001"], 'error: address must be tcp://host:port, not "localhost:22001"\n'),
    (["tcp://localhost"], 'error: address must be tcp://host:port, not "tcp://localhost"\n'),
    (["tcp://localhost:0"], 'error: address must be tcp://host:port, not "tcp://localhost:0"\n'),
    (["ipc:///tmp/data"], 'error: address must be tcp://host:port, not "ipc:///tmp/data"\n'),
])
def test_bad_options_are_refused(lumrake_bin, sim_env, tmp_path, args, message):
    run = subprocess.run([lumrake_bin, "record", *args], cwd=tmp_path, env=sim_env, capture_output=True, timeout=10)
    assert (run.returncode, run.stdout.decode(), run.stderr.decode()) == (1, message, "")
    assert list(tmp_path.iterdir()) == []
