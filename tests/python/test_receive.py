"""examples/receive.py, from the checkout, against `lumrake serve`: its line
when connected, then its lines and files of a compressed series; and against a
stream with start messages pushed from here: its start and end lines."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import lumrake
from conftest import ROOT
from test_serve_support import TRIGGERED, sim_frame

RECEIVE = ROOT / "examples" / "receive.py"


def read_line(proc, timeout=30.0):
    """The next line of proc's stdout; fails after timeout seconds."""
    import selectors

    with selectors.DefaultSelector() as sel:
        sel.register(proc.stdout, selectors.EVENT_READ)
        if not sel.select(timeout):
            raise AssertionError(f"no line from receive.py within {timeout}s")
    return proc.stdout.readline().rstrip("\n")


def test_receive_says_when_connected_then_prints_and_saves_each_frame(service, tmp_path):
    svc = service()
    c = lumrake.Client(f"http://127.0.0.1:{svc.control}")
    frames = 3
    c.configure(TRIGGERED + [("CycleMode", "Fixed"), ("FrameCount", frames)], lz4=True)
    # Run as a user would, from another folder, without PYTHONPATH: it
    # finds the package in python/ beside its own folder.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    proc = subprocess.Popen([sys.executable, str(RECEIVE), "127.0.0.1", str(svc.data), "--once", "--save", "out"],
                            cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert read_line(proc) == f"connected     tcp://127.0.0.1:{svc.data}"
        # The service counts it as soon as its handshake is through.
        c.wait_receivers(1, timeout=10)
        c.arm()
        lines = []
        for n in range(1, frames + 1):
            c.commands(["SoftwareTrigger"])
            lines.append(read_line(proc))
        lines.append(read_line(proc))
        assert proc.wait(timeout=30) == 0, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    for n, line in enumerate(lines[:-1], 1):
        assert re.fullmatch(rf"frame +{n}  64x32  \d+ bytes  compression lz4  -> out/frame_{n:06d}\.npy", line), line
        np.testing.assert_array_equal(np.load(tmp_path / "out" / f"frame_{n:06d}.npy"), sim_frame(n))
    assert lines[-1] == "end-of-series 0 bytes"
    assert proc.stdout.read() == ""



# (frame_count of the start, messages of series 7 after its start, the end's
# line): the start's line, then the end's counts against what came.
SERIES = {
    "every frame received": (2, lambda s: [s.frame(1), s.frame(2), s.end(2)],
                             "end-of-series 0 bytes  frames_sent 2  frames_lost 0  received 2, as sent"),
    "one frame short, losses unknown": (
        2, lambda s: [s.frame(1), s.end(2, frames_lost=None)],
        "end-of-series 0 bytes  frames_sent 2  frames_lost unknown  received 1, 1 fewer than sent"
        "  (gap: series of series 7 ended after frame 1, but 2 frames were sent)"),
    "no fixed length": (0, lambda s: [s.frame(1), s.end(1, frames_lost=3)],
                        "end-of-series 0 bytes  frames_sent 1  frames_lost 3  received 1, as sent"),
}


@pytest.mark.parametrize("case", SERIES.keys())
def test_receive_prints_the_start_and_the_counts_of_the_end(tmp_path, case):
    # A stream as `serve -series-messages` sends it, pushed from here.
    from test_record_durability import Pusher
    from test_record_series import UUID, Series

    frame_count, messages, end_line = SERIES[case]
    series = Series(7, lz4=True, frame_count=frame_count)
    push = Pusher()
    proc = subprocess.Popen([sys.executable, str(RECEIVE), "127.0.0.1", str(push.port), "--once"], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert read_line(proc) == f"connected     tcp://127.0.0.1:{push.port}"
        sent = [series.start()] + messages(series)
        for m in sent:
            push._push.send_multipart(m)
        lines = [read_line(proc) for _ in sent]
        assert proc.wait(timeout=30) == 0, proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        push.close()
    length = f"{frame_count} frames" if frame_count else "no fixed frame count"
    assert lines[0] == f"start         series 7  {UUID}  6x4  Mono16  compression lz4  {length}"
    for n, line in enumerate(lines[1:-1], 1):
        assert re.fullmatch(rf"frame +{n}  6x4  \d+ bytes  compression lz4", line), line
    assert lines[-1] == end_line
    assert proc.stdout.read() == ""
