"""examples/receive.py, from the checkout, against `lumrake serve`: its line
when connected, then its lines and files of a compressed series."""
import os
import re
import subprocess
import sys

import numpy as np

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
