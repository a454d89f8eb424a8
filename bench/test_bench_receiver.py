"""The bench receivers' counts, from a hand-made stream of simulated-camera
frames: lumrake_bench_receiver, and bench/checking_receiver.py (uncompressed
frames only, no pauses) where a test says so.

Run by CTest (bench/CMakeLists.txt) with the C++ receiver's path in BENCH_RECEIVER.
"""
import json
import os
import pathlib
import socket
import subprocess
import sys
import time

import bitshuffle
import numpy as np
import pytest
import zmq

WIDTH, HEIGHT = 128, 40  # 5120 pixels: one full compression block and a partial one

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from checking_receiver import BASE, PERIOD  # noqa: E402 (the camera's pattern, written once)


def camera_frame(n):
    x = np.arange(WIDTH)[None, :]
    y = np.arange(HEIGHT)[:, None]
    return BASE[(x + 7 * y + 13 * n) % PERIOD]


def header(number, lz4=False):
    meta = {"height": HEIGHT, "lz4_compression": lz4, "width": WIDTH}
    return json.dumps({"frame_number": number, "image_meta": meta, "receiver_config": {"frame_number": 99}},
                      separators=(",", ":")).encode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


RECEIVERS = {
    "cpp": lambda: [os.environ["BENCH_RECEIVER"]],
    "python": lambda: [sys.executable, str(pathlib.Path(__file__).with_name("checking_receiver.py"))],
}


def run_receiver(series, *frames, options=(), interval=0.0, receiver="cpp"):
    """The receiver's result lines for messages [(header, data), ...]; each
    series ends with an end-of-series message. With interval, the messages
    go out at least that many seconds apart."""
    port = free_port()
    ctx = zmq.Context()
    push = ctx.socket(zmq.PUSH)
    push.bind(f"tcp://127.0.0.1:{port}")
    proc = subprocess.Popen([*RECEIVERS[receiver](), "-connect", f"tcp://127.0.0.1:{port}", "-camera-frames",
                             "-series", str(series), "-idle-timeout", "20", *options],
                            stdout=subprocess.PIPE, text=True)
    try:
        push.setsockopt(zmq.SNDTIMEO, 20000)
        for k, parts in enumerate(frames):
            if k and interval:
                time.sleep(interval)
            push.send_multipart(parts)
        out, _ = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        push.close(linger=0)
        ctx.term()
    assert proc.returncode == 0
    return [json.loads(line) for line in out.splitlines()]


END = (b'{"frame_number":0,"image_meta":null}', b"")


def frame(number, n, lz4=False):
    pixels = camera_frame(n)
    data = bitshuffle.compress_lz4(pixels).tobytes() if lz4 else pixels.tobytes()
    return header(number, lz4), data


@pytest.mark.parametrize("receiver, lz4", [("cpp", False), ("cpp", True), ("python", False)])
@pytest.mark.parametrize("numbers, camera_ns, stream_lost, camera_lost", [
    ([1, 2, 3], [1, 2, 3], 0, 0),
    ([1, 2, 3], [3, 4, 7], 0, 4),  # lost before the first frame and between frames
    ([1, 4, 5], [1, 4, 5], 2, 0),  # lost on the stream, not at the camera
    ([1, 3, 4], [2, 6, 7], 1, 3),  # both
    ([1, 2, 3, 4], [4092, 4093, 4094, 4096], 0, 4092),  # n past the pattern's period
])
def test_counts_stream_and_camera_gaps(receiver, lz4, numbers, camera_ns, stream_lost, camera_lost):
    messages = [frame(k, n, lz4) for k, n in zip(numbers, camera_ns)]
    (got,) = run_receiver(1, *messages, END, receiver=receiver)
    assert got["frames"] == len(numbers)
    assert got["bytes"] == sum(len(data) for _, data in messages)
    assert (got["stream_lost"], got["camera_lost"], got["unreadable"]) == (stream_lost, camera_lost, 0)
    assert got["first_camera_frame"] == camera_ns[0]


@pytest.mark.parametrize("receiver", ["cpp", "python"])
def test_series_start_afresh_and_foreign_pixels_are_unreadable(receiver):
    # The unreadable frame was delivered: it is no camera loss. A heartbeat is no frame.
    noise = np.full((HEIGHT, WIDTH), 7, dtype="<u2").tobytes()
    heartbeat = (b'{"time":1,"type":"heartbeat","version":1}', b"")
    first, second = run_receiver(2, frame(1, 1), heartbeat, frame(2, 5), END,
                                 frame(1, 1), (header(2), noise), frame(3, 3), END, receiver=receiver)
    assert (first["frames"], first["camera_lost"], first["unreadable"]) == (2, 3, 0)
    assert (second["frames"], second["camera_lost"], second["unreadable"], second["stream_lost"]) == (3, 0, 1, 0)


def test_the_checking_receiver_compares_whole_frames():
    # Each series' first frame is compared whole: one pixel wrong past the
    # first ones (which name the frame) is found; frames 0.6 s apart are
    # all compared.
    wrong = camera_frame(2).copy()
    wrong[HEIGHT - 1, WIDTH - 1] += 1
    good, bad = run_receiver(2, frame(1, 1), frame(2, 2), frame(3, 3), END, (header(1), wrong.tobytes()), END,
                             receiver="python", interval=0.6)
    assert (good["compared"], good["mismatched"], good["camera_lost"]) == (3, 0, 0)
    assert (bad["compared"], bad["mismatched"], bad["first_camera_frame"]) == (1, 1, 2)


@pytest.mark.parametrize("lz4", [False, True])
def test_counts_exactly_across_pauses(lz4):
    # 40 frames 10 ms apart span 0.4 s at least: pausing 60 ms every 100 ms,
    # the receiver stops reading at least once while frames keep coming
    # (they wait in ZeroMQ's queues), then reads on and still finds each gap.
    numbers = [k for k in range(1, 43) if k not in (10, 30)]  # 2 lost on the stream
    camera_ns = [k + (5 if k > 20 else 0) for k in numbers]  # 5 lost at the camera
    messages = [frame(k, n, lz4) for k, n in zip(numbers, camera_ns)]
    (got,) = run_receiver(1, *messages, END, options=("-pause-ms", "60", "-pause-every-ms", "100"), interval=0.01)
    assert (got["frames"], got["bytes"]) == (len(numbers), sum(len(data) for _, data in messages))
    assert (got["stream_lost"], got["camera_lost"], got["unreadable"]) == (2, 5, 0)
    assert got["pauses"] >= 1
    assert got["paused_ms"] >= 60 * got["pauses"]
    # The frame after a pause came at least the pause after the one before it.
    assert got["max_interval_ms"] >= 60


def test_reads_without_pausing_unless_asked():
    (got,) = run_receiver(1, frame(1, 1), frame(2, 2), END)
    assert (got["pauses"], got["paused_ms"]) == (0, 0)


@pytest.mark.parametrize("options, message", [
    (["-pause-ms", "200"], "-pause-ms and -pause-every-ms go together: give both or neither"),
    (["-pause-every-ms", "1000"], "-pause-ms and -pause-every-ms go together: give both or neither"),
    (["-pause-ms", "200", "-pause-every-ms", "200"],
     "-pause-ms must be less than -pause-every-ms: a receiver that never reads is no pause"),
    (["-pause-ms", "abc", "-pause-every-ms", "1000"],
     '-pause-ms: expected milliseconds, a number > 0 and at most 1e9, got "abc"'),
    (["-pause-ms", "200", "-pause-every-ms", "0"],
     '-pause-every-ms: expected milliseconds, a number > 0 and at most 1e9, got "0"'),
    (["-pause-ms", "200ms", "-pause-every-ms", "1000"],
     '-pause-ms: expected milliseconds, a number > 0 and at most 1e9, got "200ms"'),
    (["-pause-ms", "nan", "-pause-every-ms", "1000"],
     '-pause-ms: expected milliseconds, a number > 0 and at most 1e9, got "nan"'),
])
def test_refuses_a_wrong_pause(options, message):
    proc = subprocess.run([os.environ["BENCH_RECEIVER"], "-connect", "tcp://127.0.0.1:9", *options],
                          capture_output=True, text=True, timeout=30)
    assert (proc.returncode, proc.stdout, proc.stderr) == (1, "", f"bench_receiver: {message}\n")
