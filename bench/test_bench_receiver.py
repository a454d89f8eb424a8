"""The bench receiver's counts, from a hand-made stream of simulated-camera frames.

Run by CTest (bench/CMakeLists.txt) with the receiver's path in BENCH_RECEIVER.
"""
import json
import os
import socket
import subprocess

import bitshuffle
import numpy as np
import pytest
import zmq

PERIOD = 4093
WIDTH, HEIGHT = 128, 40  # 5120 pixels: one full compression block and a partial one


def base_table():
    i = np.arange(PERIOD, dtype=np.uint32)
    h = i * np.uint32(2654435761)
    h ^= h >> np.uint32(13)
    h *= np.uint32(2246822519)
    h ^= h >> np.uint32(16)
    return (200 + (i % 64) * 48 + (h % 16)).astype("<u2")


BASE = base_table()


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


def run_receiver(series, *frames):
    """The receiver's result lines for messages [(header, data), ...]; each
    series ends with an end-of-series message."""
    port = free_port()
    ctx = zmq.Context()
    push = ctx.socket(zmq.PUSH)
    push.bind(f"tcp://127.0.0.1:{port}")
    proc = subprocess.Popen([os.environ["BENCH_RECEIVER"], "-connect", f"tcp://127.0.0.1:{port}", "-camera-frames",
                             "-series", str(series), "-idle-timeout", "20"], stdout=subprocess.PIPE, text=True)
    try:
        push.setsockopt(zmq.SNDTIMEO, 20000)
        for parts in frames:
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


@pytest.mark.parametrize("lz4", [False, True])
@pytest.mark.parametrize("numbers, camera_ns, stream_lost, camera_lost", [
    ([1, 2, 3], [1, 2, 3], 0, 0),
    ([1, 2, 3], [3, 4, 7], 0, 4),  # lost before the first frame and between frames
    ([1, 4, 5], [1, 4, 5], 2, 0),  # lost on the stream, not at the camera
    ([1, 3, 4], [2, 6, 7], 1, 3),  # both
    ([1, 2, 3, 4], [4092, 4093, 4094, 4096], 0, 4092),  # n past the pattern's period
])
def test_counts_stream_and_camera_gaps(lz4, numbers, camera_ns, stream_lost, camera_lost):
    messages = [frame(k, n, lz4) for k, n in zip(numbers, camera_ns)]
    (got,) = run_receiver(1, *messages, END)
    assert got["frames"] == len(numbers)
    assert got["bytes"] == sum(len(data) for _, data in messages)
    assert (got["stream_lost"], got["camera_lost"], got["unreadable"]) == (stream_lost, camera_lost, 0)
    assert got["first_camera_frame"] == camera_ns[0]


def test_series_start_afresh_and_foreign_pixels_are_unreadable():
    # The unreadable frame was delivered: it is no camera loss. A heartbeat is no frame.
    noise = np.full((HEIGHT, WIDTH), 7, dtype="<u2").tobytes()
    heartbeat = (b'{"time":1,"type":"heartbeat","version":1}', b"")
    first, second = run_receiver(2, frame(1, 1), heartbeat, frame(2, 5), END,
                                 frame(1, 1), (header(2), noise), frame(3, 3), END)
    assert (first["frames"], first["camera_lost"], first["unreadable"]) == (2, 3, 0)
    assert (second["frames"], second["camera_lost"], second["unreadable"], second["stream_lost"]) == (3, 0, 1, 0)
