"""A running `lumrake serve` on the simulated camera, and the tools to drive it.

Shared by the other test_serve*.py files; it holds no tests itself. Every
wait is bounded so a broken service fails a test instead of hanging the
suite.
"""
import http.client
import json
import os
import subprocess
import tempfile
import time

import numpy as np
import zmq

from conftest import free_port

# A small sensor keeps frames tiny; the padding proves it is stripped.
SMALL_SENSOR = "width=64,height=32,row_padding=16"
WIDTH, HEIGHT = 64, 32

# The sanitizer the binary under test was built with, as make asan and make
# tsan say ("address" or "thread"; empty for a plain build). Under
# ThreadSanitizer the service runs several times slower, and its resident
# memory counts the sanitizer's shadow: latency bounds stretch by SLOWDOWN
# and memory bounds are not checked.
SANITIZER = os.environ.get("LUMRAKE_TEST_SANITIZER", "")
SLOWDOWN = 10.0 if SANITIZER == "thread" else 1.0
# The first line of each kind of report the sanitizers write to standard
# error (serve's log): under make asan and make tsan a test whose service
# logged one fails when the service is closed.
SANITIZER_REPORTS = ("WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:",
                     "runtime error:")


def sanitizer_report(log):
    """The log from the first sanitizer report on (at most 4000 characters), or None."""
    at = min((i for i in (log.find(m) for m in SANITIZER_REPORTS) if i >= 0), default=-1)
    return None if at < 0 else log[max(0, log.rfind("\n", 0, at) + 1):][:4000]

# The stream endpoint's answer when not exactly one receiver is connected.
NOT_ONE_RECEIVER = "{} receiver connected, must be 1 and only 1"
ARM_REFUSAL = "could not arm: " + NOT_ONE_RECEIVER


def free_ports(count):
    ports = set()
    while len(ports) < count:
        ports.add(free_port())
    return sorted(ports)


class Service:
    """`lumrake serve` on free ports; its stderr (the log) goes to a file."""

    def __init__(self, lumrake_bin, env, sim=SMALL_SENSOR, args=(), ports=None, wait=True):
        self.control, self.data, self.meta = ports or free_ports(3)
        env = dict(env)
        if sim is not None:
            env["LUMRAKE_SIM"] = sim
        self._stderr = tempfile.NamedTemporaryFile(prefix="lumrake-serve-", suffix=".log")
        cmd = [lumrake_bin, "serve", "-control-port", str(self.control), "-data-port", str(self.data),
               "-meta-port", str(self.meta), *args]
        self.proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=self._stderr)
        self._zmq = zmq.Context()
        self._sockets = []
        if wait:
            self._wait_until_serving()

    def _wait_until_serving(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"serve exited with {self.proc.returncode}:\n{self.log()}")
            try:
                if self.request("GET", "/state", timeout=1)[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.02)
        raise AssertionError(f"serve did not answer GET /state:\n{self.log()}")

    def finish(self, timeout=10.0):
        """Waits for the process to end on its own: (status, stdout)."""
        out, _ = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode()

    def close(self):
        for s in self._sockets:
            s.close(linger=0)
        self._zmq.term()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        if self.proc.stdout:
            self.proc.stdout.close()
        report = sanitizer_report(self.log()) if SANITIZER else None
        self._stderr.close()
        if report:
            raise AssertionError(f"serve's log holds a sanitizer report:\n{report}")

    # --- log ---

    def log(self):
        with open(self._stderr.name, "rb") as f:
            return f.read().decode(errors="replace")

    def messages(self):
        """The log's messages, without the date, time and source prefix."""
        out = []
        for line in self.log().splitlines():
            at = line.find(".cpp:")
            out.append(line[line.find(": ", at) + 2:] if at >= 0 else line)
        return out

    def wait_log(self, message, count=1, timeout=20.0):
        """Waits until message appears as a whole log message count times."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.messages().count(message) >= count:
                return
            time.sleep(0.01)
        raise AssertionError(f"log line {message!r} (x{count}) not seen:\n{self.log()}")

    # --- control API ---

    def request(self, method, path, body=None, timeout=5.0):
        """(status, body text, headers) of one request on a new connection."""
        conn = http.client.HTTPConnection("127.0.0.1", self.control, timeout=timeout * SLOWDOWN)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            conn.request(method, path, body=body)
            resp = conn.getresponse()
            return resp.status, resp.read().decode(errors="replace"), dict(resp.getheaders())
        finally:
            conn.close()

    def call(self, method, path, body=None):
        """(status, body) of a request, for assertions on both."""
        status, text, _ = self.request(method, path, body)
        return status, text

    def state(self):
        status, text, _ = self.request("GET", "/state")
        assert status == 200, text
        return json.loads(text)

    def wait_state(self, want, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            state = self.state()
            if state["state"] == want:
                return state
            time.sleep(0.01)
        raise AssertionError(f"state not {want} within {timeout}s: {self.state()}\n{self.log()}")

    def configure(self, features, lz4=False, receiver=None):
        doc = {"streamer_config": {"lz4_compression": lz4},
               "detector_config": [{"feature": k, "value": v} for k, v in features],
               "receiver_config": receiver}
        status, text = self.call("POST", "/configuration", json.dumps(doc))
        assert (status, text) == (200, ""), text

    # --- stream ---

    def receiver(self):
        """A PULL socket on the data port, counted by the service before it returns."""
        before = self.messages().count("receiver connected")
        s = self._socket(zmq.PULL)
        s.connect(f"tcp://127.0.0.1:{self.data}")
        self.wait_log("receiver connected", count=before + 1)
        return s

    def subscriber(self):
        s = self._socket(zmq.SUB)
        s.setsockopt(zmq.SUBSCRIBE, b"")
        s.connect(f"tcp://127.0.0.1:{self.meta}")
        return s

    def _socket(self, kind):
        s = self._zmq.socket(kind)
        self._sockets.append(s)
        return s


def recv(sock, timeout=20.0):
    """One multi-part message, or an assertion when none comes in time."""
    if not sock.poll(int(timeout * 1000)):
        raise AssertionError(f"no message within {timeout}s")
    return sock.recv_multipart()


# Frames only on request: with these a series loses no frame however busy the
# machine is, when each frame is triggered once the one before has arrived.
TRIGGERED = [("TriggerMode", "Software")]


def trigger(svc):
    assert svc.call("POST", "/commands", '["SoftwareTrigger"]') == (200, "")


def triggered_frames(svc, rx, count):
    """Triggers count frames one at a time, each after the one before has
    arrived at rx; returns the messages."""
    messages = []
    for _ in range(count):
        trigger(svc)
        messages.append(recv(rx))
    return messages


def nothing_arrives(sock, seconds):
    return sock.poll(int(seconds * 1000)) == 0


def ordered(raw):
    """A JSON document with objects as lists of (key, value) pairs, in order."""
    return json.loads(raw, object_pairs_hook=list)


def keys(raw):
    return [k for k, _ in ordered(raw)]


# --- the simulator's pixels ---

P = 4093


def _base_table():
    i = np.arange(P, dtype=np.uint64)
    mask = np.uint64(0xFFFFFFFF)
    h = (i * np.uint64(2654435761)) & mask
    h ^= h >> np.uint64(13)
    h = (h * np.uint64(2246822519)) & mask
    h ^= h >> np.uint64(16)
    return np.uint64(200) + (i % np.uint64(64)) * np.uint64(48) + (h % np.uint64(16))


BASE = _base_table()


def sim_frame(n, width=WIDTH, height=HEIGHT):
    """Frame n of an acquisition as the simulator makes it (height x width)."""
    x = np.arange(width)[None, :]
    y = np.arange(height)[:, None]
    return BASE[(x + 7 * y + 13 * n) % P]


def camera_frame_number(pixels, at_least):
    """The simulator's frame number n >= at_least whose pixels these are.

    The camera counts frames it had to drop too, so n can run ahead of the
    stream's frame number; the pixels must still match one n exactly.
    """
    for n in range(at_least, at_least + 200):
        if np.array_equal(pixels, sim_frame(n, pixels.shape[1], pixels.shape[0])):
            return n
    raise AssertionError(f"frame matches no simulator frame from {at_least}")
