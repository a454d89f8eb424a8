"""`lumrake record` fed hostile input: what it costs stays bounded (memory,
the file, standard error), and what it stores stays valid UTF-8."""
import json
import signal
import subprocess
import tempfile
import time

import h5py
import pytest

from test_record import END_OF_SERIES, small_frame, small_header
from test_record_durability import Pusher
from test_serve_support import SANITIZER

MiB = 1 << 20


def unterminated(size):
    """A header that is not JSON: a text that never ends."""
    return b'{"frame_number":2,"image_meta":"' + b"x" * size


def top_header(n):
    """A frame header whose number may be at the top of the range."""
    h = json.loads(small_header(2))
    h["frame_number"] = n
    return json.dumps(h).encode()


def huge_header():
    return b'{"frame_number":2,"s":"' + b"y" * (40 * MiB) + b'"}'


# Built when used: (messages between frame 1 and the end message, the frames
# stored, the first problem (a prefix), peak memory in MiB at most).
HOSTILE = {
    # Each problem is cut short, and all of them together stop being kept
    # past 64 KiB (some 300 of them).
    "400 malformed headers, 20 of them 1.1 MiB": lambda: (
        [[unterminated(int(1.1 * MiB)), b""]] * 20 + [[unterminated(4096), b""]] * 380 +
        [[small_header(2), small_frame(2)]], [1, 2],
        "malformed message after frame 1: header is not JSON: ", 100),
    "one header of 40 MiB": lambda: (
        [[huge_header(), b""], [small_header(2), small_frame(2)]], [1, 2],
        f"malformed message after frame 1: a header of {len(huge_header())} bytes, more than 16777216; not stored",
        # ZeroMQ holds the message whole before the recorder sees it.
        100 + 40),
    "invalid UTF-8 and terminal escapes": lambda: (
        [[b'{"frame_number":2,"image_meta":\xff\xfe\x1b[2J}', b""], [small_header(3, encoding="Mono16\x1b[2J"),
                                                                      small_frame(3)]],
        [1], "malformed message after frame 1: header is not JSON: ", 100),
    "frame numbers at the top of the range": lambda: (
        [[top_header(2**63 - 1), small_frame(3)], [small_header(3), small_frame(3)]], [1, 2**63 - 1, 3],
        "frame 9223372036854775807: frames 2..9223372036854775806 missing", 100),
}


def run_record(lumrake_bin, sim_env, folder, address, *args):
    """record with its stdout and stderr in files (proc.out, proc.err)."""
    out, err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
    proc = subprocess.Popen([lumrake_bin, "record", "-dir", str(folder), *args, address], env=sim_env, stdout=out,
                            stderr=err)
    proc.out, proc.err = out, err
    return proc


def read_all(f):
    f.seek(0)
    return f.read()


def peak_memory_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmHWM")


def wait_for_output(proc, text, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if text in read_all(proc.out):
            return
        assert proc.poll() is None, read_all(proc.err)[:2000]
        time.sleep(0.05)
    raise AssertionError(f"{text!r} not seen on stdout")


@pytest.mark.parametrize("case", HOSTILE.keys())
def test_hostile_input_costs_little_and_is_stored_as_valid_text(lumrake_bin, sim_env, tmp_path, case):
    messages, stored, first_problem, peak_mib = HOSTILE[case]()
    push = Pusher()
    proc = run_record(lumrake_bin, sim_env, tmp_path, push.address)
    try:
        push.frames([1], 4, 2)
        for m in messages:
            push._push.send_multipart(m)
        del messages
        push.end()
        wait_for_output(proc, b"series_000001.incomplete.h5: ")
        peak = peak_memory_mib(proc.pid)
        proc.send_signal(signal.SIGTERM)
        status = proc.wait(timeout=20)
        err = read_all(proc.err)
    finally:
        proc.kill()
        push.close()
    assert status == 1, err[:2000]
    assert len(err) < 80_000
    assert b"\x1b" not in err
    lines = err.decode("utf-8").splitlines()[1:]  # strict: valid UTF-8; after the start line
    assert lines[0].startswith("series_000001: " + first_problem), lines[0]
    # Under a sanitizer the peak counts its shadow and, under AddressSanitizer,
    # the freed blocks it holds back (up to 256 MiB) to catch a use after free.
    if not SANITIZER:
        assert peak < peak_mib, f"peak memory {peak:.0f} MiB"
    path = tmp_path / "series_000001.incomplete.h5"
    assert path.stat().st_size < 300_000
    with h5py.File(path, "r") as f:
        assert list(f["/entry/data/frame_number"]) == stored
        problems = list(f["/entry/problems"].asstr()[()])
        end = f["/entry/end"].asstr()[()]
    assert problems[0].startswith(first_problem)
    assert end.startswith("incomplete: " + first_problem)
    assert sum(len(p.encode()) for p in problems) < 70_000
    assert all(len(p.encode()) <= 230 for p in problems), max(problems, key=len)
    assert all("\x1b" not in p for p in problems)
    if case.startswith("400 malformed"):
        assert problems[-1].startswith("and ") and problems[-1].endswith(" more problems")
        assert lines[-1] == "series_000001: more problems; only their number is kept"


@pytest.mark.parametrize("length,accepted", [(234, True), (235, False), (300, False)])
def test_a_prefix_is_checked_against_the_longest_file_name(lumrake_bin, sim_env, tmp_path, length, accepted):
    prefix = "p" * length
    push = Pusher()
    proc = run_record(lumrake_bin, sim_env, tmp_path, push.address, "-prefix", prefix, "-series", "1", "-q")
    try:
        if accepted:
            push.frames([1], 4, 2)
            push._push.send_multipart([small_header(3), small_frame(3)])
            push.end()
        proc.wait(timeout=30)
        out, err = read_all(proc.out), read_all(proc.err)
    finally:
        proc.kill()
        push.close()
    if accepted:
        # A series with a gap, so the longest name is used.
        assert (proc.returncode, [p.name for p in tmp_path.iterdir()]) == (1, [f"{prefix}_000001.incomplete.h5"]), err
    else:
        assert proc.returncode == 1
        assert out.decode() == (f'error: -prefix "{prefix}" is too long: file names in -dir "{tmp_path}" have at most '
                                f"255 bytes, and it makes names of {length + 21}\n")
        assert list(tmp_path.iterdir()) == []
