"""The one driver of `lumrake serve` on the simulated camera, for the
end-to-end tests (the `service` fixture of conftest.py), the Python package's
tests and the soak (tests/soak/soak.py): free ports, start, wait until it
answers, HTTP requests, its log, ZeroMQ sockets on its ports, its process
figures, and stop.

It checks nothing of the service beyond that it starts, and, under make asan
and make tsan, that its log holds no sanitizer report. Every wait is bounded,
so a broken service fails its caller instead of hanging it.
"""
import http.client
import json
import os
import pathlib
import random
import signal
import socket
import subprocess
import tempfile
import time

import zmq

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
# error (serve's log): under make asan and make tsan a service whose log
# holds one fails when it is closed.
SANITIZER_REPORTS = ("WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:",
                     "runtime error:")


def sanitizer_report(log):
    """The log from the first sanitizer report on (at most 4000 characters), or None."""
    at = min((i for i in (log.find(m) for m in SANITIZER_REPORTS) if i >= 0), default=-1)
    return None if at < 0 else log[max(0, log.rfind("\n", 0, at) + 1):][:4000]


def _ephemeral_low():
    try:
        return int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


# Ports are chosen below the system's ephemeral range: a port from that range
# can be taken, between the caller's choosing it and the service's binding
# it, as the local end of any outgoing connection on the machine (the tests
# open thousands), and the service then fails to start with "address already
# in use". Each port is handed out once per process.
_PORT_HIGH = _ephemeral_low()
_PORT_LOW = max(1024, _PORT_HIGH - 12000)
_handed_out = set()


def free_port():
    """A TCP port below the ephemeral range that nothing listens on or is
    connected from right now, not handed out before in this process."""
    for _ in range(10000):
        port = random.randrange(_PORT_LOW, _PORT_HIGH)
        if port in _handed_out:
            continue
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        _handed_out.add(port)
        return port
    raise AssertionError(f"no free TCP port in {_PORT_LOW}..{_PORT_HIGH - 1}")


def free_ports(count):
    """count distinct free ports (free_port), in ascending order."""
    ports = set()
    while len(ports) < count:
        ports.add(free_port())
    return sorted(ports)


def sim_env(base=None):
    """The environment (base, else this process's) for lumrake on the
    simulated camera: no LUMRAKE_SIM of the caller's, times in UTC."""
    env = dict(os.environ if base is None else base)
    env["LUMRAKE_ATCORE"] = "sim"
    env.pop("LUMRAKE_SIM", None)
    env["TZ"] = "UTC"
    return env


class Service:
    """`lumrake serve` on free ports (or ports); its standard error, the log,
    goes to a temporary file that close() removes.

    sim is LUMRAKE_SIM (None: env's own); args are more flags of serve. With
    wait, the constructor returns once GET /state answers 200, and fails
    (AssertionError, with the log) when the process exits or 30 s pass first.
    """

    def __init__(self, lumrake_bin, env=None, sim=SMALL_SENSOR, args=(), ports=None, wait=True):
        self.control, self.data, self.meta = ports or free_ports(3)
        env = sim_env() if env is None else dict(env)
        if sim is not None:
            env["LUMRAKE_SIM"] = sim
        self._stderr = tempfile.NamedTemporaryFile(prefix="lumrake-serve-", suffix=".log")
        self.log_path = self._stderr.name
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

    # --- the process ---

    def finish(self, timeout=10.0):
        """Waits for the process to end on its own: (status, stdout)."""
        out, _ = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode()

    def stop(self, sig=signal.SIGTERM, timeout=20.0):
        """Sends sig and waits for the process to end, killing it after
        timeout; its exit status (negative: the signal that ended it)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        return self.proc.returncode

    def close(self):
        """Closes the sockets, kills the process if it still runs and removes
        the log; under a sanitizer, fails when the log holds a report."""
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

    def rss(self):
        """The process's resident memory in bytes."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError(f"no VmRSS in /proc/{self.proc.pid}/status")

    def threads(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/task"))

    def open_files(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    # --- log ---

    def log(self):
        with open(self.log_path, "rb") as f:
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

    def request(self, method, path, body=None, timeout=5.0, conn=None):
        """(status, body text, headers) of one request: on conn (an
        http.client.HTTPConnection to the control port, kept open) or on a
        new connection closed after it. timeout stretches by SLOWDOWN."""
        own = conn is None
        if own:
            conn = http.client.HTTPConnection("127.0.0.1", self.control, timeout=timeout * SLOWDOWN)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            conn.request(method, path, body=body)
            resp = conn.getresponse()
            return resp.status, resp.read().decode(errors="replace"), dict(resp.getheaders())
        finally:
            if own:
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

    def receiver(self, hold_one=False):
        """A PULL socket on the data port, counted by the service before it
        returns. hold_one: it holds at most one message and takes little into
        its socket buffer, so that a slow reader soon holds the service up."""
        before = self.messages().count("receiver connected")
        s = self.socket(zmq.PULL)
        if hold_one:
            s.setsockopt(zmq.RCVHWM, 1)
            s.setsockopt(zmq.RCVBUF, 65536)
        s.connect(f"tcp://127.0.0.1:{self.data}")
        self.wait_log("receiver connected", count=before + 1)
        return s

    def subscriber(self):
        s = self.socket(zmq.SUB)
        s.setsockopt(zmq.SUBSCRIBE, b"")
        s.connect(f"tcp://127.0.0.1:{self.meta}")
        return s

    def socket(self, kind):
        """A ZeroMQ socket of kind, not connected; close() closes it if the
        caller has not."""
        self._sockets = [s for s in self._sockets if not s.closed]
        s = self._zmq.socket(kind)
        self._sockets.append(s)
        return s

    # The name some tests use.
    _socket = socket
