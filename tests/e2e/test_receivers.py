"""Receivers that misbehave: killed mid-series or mid-stop, too slow to keep up,
or not receivers at all (port probes). The control API keeps answering and
the stream's state says what happened."""
import json
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from test_serve_support import NOT_ONE_RECEIVER, SANITIZER, SLOWDOWN, recv

PYTHON = "/usr/bin/python3"

# A receiver in its own process, so that it can be killed. It prints the
# frame number of every message it takes; with a read interval it holds at
# most one message and takes one per interval.
RECEIVER = r"""
import json, sys, time, zmq
port, interval = int(sys.argv[1]), float(sys.argv[2])
ctx = zmq.Context()
s = ctx.socket(zmq.PULL)
if interval > 0:
    s.setsockopt(zmq.RCVHWM, 1)
    s.setsockopt(zmq.RCVBUF, 65536)
s.connect(f"tcp://127.0.0.1:{port}")
print("connected", flush=True)
while True:
    header, data = s.recv_multipart()
    h = json.loads(header)
    print(h.get("frame_number", -1), len(data), flush=True)
    if h.get("frame_number") == 0:
        break
    if interval > 0:
        time.sleep(interval)
"""

GONE = NOT_ONE_RECEIVER.format(0)
# FrameCount 0: the series runs until it is stopped or fails, however long a
# slow machine takes to get to the receiver's end.
CONTINUOUS = [("CycleMode", "Continuous"), ("FrameCount", 0), ("ExposureTime", 0.001)]


class ReceiverProcess:
    def __init__(self, svc, interval=0.0):
        before = svc.messages().count("receiver connected")
        self.proc = subprocess.Popen([PYTHON, "-c", RECEIVER, str(svc.data), str(interval)],
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "connected"
        svc.wait_log("receiver connected", count=before + 1, timeout=10)
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.split())

    def frames(self):
        return [int(n) for n, _ in list(self.lines)]

    def wait_frames(self, count, timeout=10.0):
        deadline = time.monotonic() + timeout
        while len(self.lines) < count:
            assert time.monotonic() < deadline, f"receiver got {len(self.lines)} of {count} messages"
            time.sleep(0.01)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)

    def close(self):
        if self.proc.poll() is None:
            self.kill()
        self._reader.join(timeout=10)
        self.proc.stdout.close()


@pytest.fixture
def receivers():
    started = []

    def start(svc, interval=0.0):
        r = ReceiverProcess(svc, interval)
        started.append(r)
        return r

    yield start
    for r in started:
        r.close()


class StateWatch:
    """Asks GET /state in a loop on its own thread and keeps how long every
    answer took, until stopped."""

    def __init__(self, svc):
        self.svc = svc
        self.samples = []  # (time asked, seconds to answer, state document)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            asked = time.monotonic()
            status, text, _ = self.svc.request("GET", "/state", timeout=10)
            self.samples.append((asked, time.monotonic() - asked, json.loads(text) if status == 200 else None))
            time.sleep(0.005)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=15)

    def first(self, state, after):
        for asked, took, doc in self.samples:
            if asked >= after and doc and doc["state"] == state:
                return asked + took, doc
        return None, None

    def slowest(self):
        return max(took for _, took, _ in self.samples)


def wait_state_change(svc, killed, watch, want="ERROR", within=1.0):
    deadline = time.monotonic() + within + 5
    while time.monotonic() < deadline:
        seen, doc = watch.first(want, killed)
        if seen:
            return seen - killed, doc
        time.sleep(0.01)
    raise AssertionError(f"state not {want}: {svc.state()}\n{svc.log()}")


def test_receiver_killed_mid_series(service, receivers):
    svc = service()
    svc.configure(CONTINUOUS + [("FrameRate", 200)])
    rx = receivers(svc)
    assert svc.call("POST", "/arm") == (200, "")
    watch = StateWatch(svc)
    rx.wait_frames(20)
    killed = time.monotonic()
    rx.kill()
    took, doc = wait_state_change(svc, killed, watch)
    watch.stop()
    print(f"ERROR after {took:.3f}s; slowest GET /state {watch.slowest():.3f}s of {len(watch.samples)}")
    assert took < 3.0 * SLOWDOWN, f"ERROR {took:.3f}s after the receiver was killed"
    assert doc["error"].endswith(GONE), doc
    assert watch.slowest() < 0.5 * SLOWDOWN, f"GET /state took {watch.slowest():.3f}s"
    # The log says how far the stream had got when the receiver left.
    svc.wait_log("receiver disconneced")
    assert any(m.startswith("receiver left after ") for m in svc.messages()), svc.log()
    assert svc.call("POST", "/reset") == (200, "")


def frames_handed(svc):
    """Frames the loop has sent, from its per-frame statistics lines."""
    return sum(1 for m in svc.messages() if ". frame " in m)


def wait_until_stuck(svc, timeout=15.0):
    """Waits until the loop has sent nothing for half a second: it waits in a
    send for room in the queue."""
    deadline = time.monotonic() + timeout
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        now = frames_handed(svc)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since > 0.5 and now > 0:
            return
        time.sleep(0.05)
    raise AssertionError(f"the loop kept sending: {last} frames")


def test_receiver_killed_mid_stop(service, receivers):
    # 2 MiB frames and a 4 MiB queue: a receiver that reads nothing soon
    # leaves the loop waiting in a send.
    svc = service(sim="width=1024,height=1024", args=["-send-queue-mb", "4"])
    svc.configure(CONTINUOUS + [("FrameRate", 100)])
    rx = receivers(svc, interval=3600)
    assert svc.call("POST", "/arm") == (200, "")
    watch = StateWatch(svc)
    rx.wait_frames(1)
    wait_until_stuck(svc)
    killed = time.monotonic()
    rx.kill()
    status, text, _ = svc.request("POST", "/stop", timeout=30)
    stopped = time.monotonic() - killed
    took, doc = wait_state_change(svc, killed, watch)
    watch.stop()
    print(f"POST /stop {status} after {stopped:.3f}s; ERROR after {took:.3f}s; "
          f"slowest GET /state {watch.slowest():.3f}s of {len(watch.samples)}")
    # The stop met the receiver's departure one way or the other: it took the
    # acquisition, or found it already failed.
    assert (status, text) in [(200, ""), (500, "in error state, must call Reset\n")]
    assert stopped < 3.0 * SLOWDOWN, f"POST /stop answered after {stopped:.3f}s"
    assert took < 3.0 * SLOWDOWN, f"ERROR {took:.3f}s after the receiver was killed"
    assert doc["error"].endswith(GONE), doc
    assert watch.slowest() < 0.5 * SLOWDOWN, f"GET /state took {watch.slowest():.3f}s"
    assert svc.call("POST", "/reset") == (200, "")


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


@pytest.mark.skipif(SANITIZER == "thread", reason="resident memory counts ThreadSanitizer's shadow")
def test_slow_receiver_keeps_memory_under_the_send_queue_budget(service, receivers):
    budget = 256
    # Full frames (2560 x 2160 Mono16, 10.5 MiB) at 50 per second; the
    # receiver takes one a second for 30 s.
    svc = service(sim=None, args=["-send-queue-mb", str(budget)])
    svc.configure(CONTINUOUS + [("FrameRate", 50)])
    rx = receivers(svc, interval=1.0)
    assert svc.call("POST", "/arm") == (200, "")
    peak = 0.0
    end = time.monotonic() + 30
    while time.monotonic() < end:
        peak = max(peak, rss_mib(svc.proc.pid))
        time.sleep(0.2)
    assert svc.state()["state"] == "RUNNING"
    print(f"resident memory peaked at {peak:.0f} MiB with a {budget} MiB send queue")
    # The queue filled (the bound was reached, not just never approached)...
    assert peak > budget / 2, f"resident memory peaked at {peak:.0f} MiB"
    # ...and held.
    assert peak < budget + 256, f"resident memory peaked at {peak:.0f} MiB with a {budget} MiB send queue"

    # A stop is not held up by the receiver it is waiting for.
    asked = time.monotonic()
    assert svc.call("POST", "/stop") == (200, "")
    # Held up, it would wait for the receiver to take the queue's ~24 frames
    # at one a second; the bound leaves room for a machine whose cores are busy.
    assert time.monotonic() - asked < 5.0 * SLOWDOWN
    assert svc.state()["state"] == "IDLE"
    # Nothing was lost on the way: the frames the receiver took are consecutive.
    frames = rx.frames()
    assert len(frames) >= 20
    assert frames == list(range(1, len(frames) + 1))


def probe(port, say=b""):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        if say:
            s.sendall(say)


def test_port_probe_changes_nothing(service):
    svc = service()
    svc.configure(CONTINUOUS + [("FrameRate", 200)])
    # A probe held open while arming is not a second receiver.
    held = socket.create_connection(("127.0.0.1", svc.data), timeout=5)
    rx = svc.receiver()
    assert svc.call("POST", "/arm") == (200, "")
    recv(rx)
    held.close()
    probe(svc.data)
    probe(svc.data, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    ended = "a connection to the data port ended without a ZeroMQ handshake; not a receiver"
    svc.wait_log(ended, count=3)
    # Still running, still streaming, frame numbers without a gap.
    assert svc.state()["state"] == "RUNNING"
    numbers = [json.loads(recv(rx)[0])["frame_number"] for _ in range(20)]
    assert numbers == list(range(numbers[0], numbers[0] + 20))
    assert svc.call("POST", "/stop") == (200, "")
    assert svc.state()["state"] == "IDLE"
    assert "receiver disconneced" not in svc.messages()
