"""How the end-to-end bench reads serve's log: through a pipe that never
fills, with each acquisition's lines found in order.

Run by CTest (bench/CMakeLists.txt).
"""
import os
import pathlib
import sys
import threading
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import e2e_bench  # noqa: E402

PREFIX = b"2026/12/18 01:39:51.263392 ../streamer/andor3/acquisition.cpp:257: "
ENDED = PREFIX + b"acquisition ended: 250 frames sent, 0 frames lost at the camera, 2764800000 bytes in 5.000 s\n"


@pytest.fixture
def serve_log(tmp_path):
    """A ServeLog on a pipe, its writing end (unbuffered) and its file."""
    read_end, write_end = os.pipe()
    path = tmp_path / "serve.log"
    log = e2e_bench.ServeLog(os.fdopen(read_end, "rb"), path)
    writer = os.fdopen(write_end, "wb", buffering=0)
    yield log, writer, path
    if not writer.closed:
        writer.close()
    log.join()


def test_finds_each_acquisitions_lines_and_keeps_the_whole_log(serve_log):
    log, writer, path = serve_log
    # Far more than a pipe holds: the writer finishes only if it is read as it comes.
    chatter = PREFIX + b"Raw: 11059200, Compressed: 4800000, Rate: 56.60%\n"
    first = log.mark()
    writing = threading.Thread(target=writer.write, args=(
        chatter * 20000 + PREFIX + b"acquisition loop: 1200 minor and 3 major page faults in 250 frames\n" + ENDED,))
    writing.start()
    writing.join(30)
    assert not writing.is_alive()
    assert log.wait(first, "ended", 30) is None
    assert log.wait(first, "faults", 30) == (1200, 3, 250)
    # The next acquisition's wait starts after it: a build without the loop's line.
    second = log.mark()
    writer.write(ENDED)
    assert log.wait(second, "ended", 30) is None
    assert log.wait(second, "faults", 0.2) is False
    writer.close()
    log.join()
    assert path.read_bytes().count(b"\n") == 20000 + 3


def test_a_wait_ends_when_serve_is_gone(serve_log):
    log, writer, _ = serve_log
    mark = log.mark()
    threading.Timer(0.2, writer.close).start()
    began = time.monotonic()
    assert log.wait(mark, "ended", 120) is False
    assert time.monotonic() - began < 60  # at the pipe's end, not at the deadline
