#!/usr/bin/env python3
"""A long run of `lumrake serve` on the simulated camera (make soak).

For --seconds it cycles: fixed series run to their frame count, continuous
runs stopped over HTTP (triggered one frame at a time, or on the camera's
clock), receivers that connect and leave (some in the middle of a run),
heartbeats on and idle pauses (every 20 s) that must bring them, while two threads poll
GET /state and GET /statistics. Faults are injected at spread-out calls
(a failing wait, clock read, requeue, flush or stop), so some acquisitions
fail on the way and are reset.

Every acquisition must deliver its frames numbered 1, 2, ... in order, each
the simulator's pixels, then exactly one end-of-series message; one that
failed must fail with the injected fault. Afterwards the service's resident
memory (measured after a warm-up), threads and open files must be back where
they were. Prints one summary line and exits 1 on any failure.
"""
import argparse
import http.client
import json
import os
import pathlib
import random
import shutil
import sys
import threading
import time

import numpy as np
import zmq

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "e2e"))
from serve_driver import HEIGHT as H, SMALL_SENSOR, WIDTH as W, Service  # noqa: E402
from test_serve_support import camera_frame_number, sim_frame  # noqa: E402

BUFFERS = 16
COMM = "ANDOR3 SDK ERROR (17): COMM"
END_OF_SERIES = b'{"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}}'
NOT_ONE_RECEIVER = "receiver connected, must be 1 and only 1"
RECV_TIMEOUT = 20.0
# RSS may end this much above where it was after the warm-up: allocator
# arenas and caches settle at their own pace; a leak of a frame, a buffer or
# a connection per cycle over thousands of cycles is far beyond it.
RSS_TOLERANCE = 16 << 20


class SoakFailure(AssertionError):
    pass


def check(cond, what):
    if not cond:
        raise SoakFailure(what)


def faults(seconds):
    """Fault items spread over the run: each fires once at its N-th matching
    call. The frame path's calls come about once per frame, flushes and
    stops once per acquisition."""
    scale = max(1, seconds // 60)
    items = []
    for k in range(1, 12 * scale + 1):
        items.append(f"fault=GetInt:TimestampClock@{997 * k}=17")
        items.append(f"fault=WaitBuffer@{1499 * k}=17")
        items.append(f"fault=QueueBuffer@{2003 * k}=17")
        items.append(f"fault=Flush@{89 * k}=17")
        items.append(f"fault=Command:AcquisitionStop@{97 * k}=17")
    return items


class Soak:
    def __init__(self, lumrake_bin, seconds, seed):
        self.seconds = seconds
        self.rand = random.Random(seed)
        self.fault_items = faults(seconds)
        # Returns once the service answers; fails (with its log) if it does not.
        self.svc = Service(lumrake_bin, sim=",".join([SMALL_SENSOR] + self.fault_items),
                           args=["-heartbeat", "-heartbeat-interval", "1", "-camera-buffers", str(BUFFERS)])
        self.rx = None
        self.last_pause = time.monotonic()
        self.log_offset = self.arrivals = self.departures = self.connects = self.closes = 0
        self.counts = dict(cycles=0, fixed=0, stopped=0, triggered=0, left=0, frames=0, fault_errors=0,
                           arm_faults=0, configure_faults=0, heartbeats=0, state_polls=0, statistics_polls=0)
        self.poll_failures = []
        self.statistics_absent = None
        self.stop_polling = threading.Event()

    # --- HTTP ---

    def request(self, method, path, body=None, conn=None):
        """(status, body text) of one request (on conn when given)."""
        return self.svc.request(method, path, body, timeout=10.0, conn=conn)[:2]

    def call(self, method, path, body=None):
        try:
            return self.request(method, path, body)
        except OSError as e:
            raise SoakFailure(f"{method} {path}: {e}") from e

    def state(self):
        status, text = self.call("GET", "/state")
        check(status == 200, f"GET /state answered {status} {text}")
        return json.loads(text)

    def settled(self):
        deadline = time.monotonic() + RECV_TIMEOUT
        while time.monotonic() < deadline:
            state = self.state()
            if state["state"] != "RUNNING":
                return state
            time.sleep(0.005)
        raise SoakFailure("acquisition did not end")

    def configure(self, features):
        doc = {"streamer_config": {"lz4_compression": False},
               "detector_config": [{"feature": k, "value": v} for k, v in features],
               "receiver_config": {"soak": self.counts["cycles"]}}
        status, text = self.call("POST", "/configuration", json.dumps(doc))
        # The clock's fault may meet the fresh read of every feature.
        if status == 500 and text.endswith(f"could not read feature TimestampClock: {COMM}\n"):
            self.counts["configure_faults"] += 1
            return False
        check((status, text) == (200, ""), f"configure: {status} {text}")
        return True

    def arm(self):
        """Arms once the service counts exactly one receiver. False when the
        arm failed with an injected fault (nothing was armed)."""
        deadline = time.monotonic() + RECV_TIMEOUT
        while True:
            status, text = self.call("POST", "/arm")
            if status == 200:
                return True
            if status == 500 and text == f"could not queue frame buffer: {COMM}\n":
                self.counts["arm_faults"] += 1
                return False
            check(status == 500 and NOT_ONE_RECEIVER in text and time.monotonic() < deadline,
                  f"arm: {status} {text}")
            time.sleep(0.005)

    # --- pollers ---

    def _poll(self, path, key, keep_alive):
        conn = None
        while not self.stop_polling.is_set():
            try:
                if keep_alive and conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", self.svc.control, timeout=10)
                status, text = self.request("GET", path, conn=conn)
            except (OSError, http.client.HTTPException) as e:
                self.poll_failures.append(f"GET {path}: {e!r}")
                if conn:
                    conn.close()
                conn = None
                continue
            self.counts[key] += 1
            if path == "/statistics":
                # Absent (404) only if it was absent from the first poll on.
                if self.statistics_absent is None:
                    self.statistics_absent = status == 404
                ok = status == (404 if self.statistics_absent else 200)
            else:
                ok = status == 200 and json.loads(text)["state"] in ("IDLE", "RUNNING", "ERROR")
            if not ok:
                self.poll_failures.append(f"GET {path}: {status} {text[:200]}")
            time.sleep(0.01)
        if conn:
            conn.close()

    # --- stream ---

    def _follow_log(self):
        """Counts the receivers' arrivals and departures the log has told of
        since the last call (reading only what was added)."""
        with open(self.svc.log_path, "rb") as f:
            f.seek(self.log_offset)
            chunk = f.read()
        end = chunk.rfind(b"\n") + 1
        self.log_offset += end
        for line in chunk[:end].splitlines():
            if line.endswith(b": receiver connected"):
                self.arrivals += 1
            elif line.endswith(b": receiver disconneced"):
                self.departures += 1

    def _wait_receivers(self):
        deadline = time.monotonic() + RECV_TIMEOUT
        while True:
            self._follow_log()
            if self.arrivals >= self.connects and self.departures >= self.closes:
                return
            check(time.monotonic() < deadline, "the service did not notice a receiver come or go")
            time.sleep(0.005)

    def drop_receiver(self):
        if self.rx is not None:
            self.rx.close(linger=0)
            self.rx = None
            self.closes += 1

    def new_receiver(self):
        """Replaces the receiver, once the service has seen the old one go
        (else it would count two, or arm for the one leaving)."""
        self.drop_receiver()
        self._wait_receivers()
        self.rx = self.svc.socket(zmq.PULL)
        self.rx.connect(f"tcp://127.0.0.1:{self.svc.data}")
        self.connects += 1
        self._wait_receivers()

    def recv(self):
        """The next message that is not a heartbeat."""
        while True:
            check(self.rx.poll(int(RECV_TIMEOUT * 1000)), f"no message within {RECV_TIMEOUT}s")
            header, data = self.rx.recv_multipart()
            if b'"type":"heartbeat"' in header:
                self.counts["heartbeats"] += 1
                continue
            return header, data

    def frame(self, header, data, number, camera_n):
        """Checks one frame message: its number, and pixels of a camera frame
        after camera_n (lost frames let the camera's count run ahead only
        when it runs on its own clock). Returns the camera's frame number."""
        check(header != END_OF_SERIES, f"end-of-series before frame {number}")
        meta = json.loads(header)
        check(meta["frame_number"] == number, f"frame {meta['frame_number']} where {number} was due")
        pixels = np.frombuffer(data, dtype="<u2").reshape(H, W)
        if np.array_equal(pixels, sim_frame(camera_n + 1)):
            n = camera_n + 1
        else:
            n = camera_frame_number(pixels, camera_n + 1)
        self.counts["frames"] += 1
        return n

    def rest_of_series(self, received, exact):
        """Frames after `received` up to the end-of-series; their count."""
        camera_n = received
        number = received + 1
        while True:
            header, data = self.recv()
            if header == END_OF_SERIES:
                check(data == b"", "end-of-series with data")
                return number - 1
            n = self.frame(header, data, number, camera_n)
            check(not exact or n == number, f"frame {number} holds the camera's frame {n}")
            camera_n = n
            number += 1

    def ended(self, frames_due):
        """After the end-of-series: IDLE, or ERROR from an injected fault
        (then reset). Returns whether the acquisition failed."""
        state = self.settled()
        if state["state"] == "IDLE":
            if frames_due is not None:
                check(self.last_count == frames_due, f"{self.last_count} frames of {frames_due}")
            return False
        check(state["state"] == "ERROR" and COMM in state.get("error", ""), f"acquisition ended in {state}")
        self.counts["fault_errors"] += 1
        check(self.call("POST", "/reset") == (200, ""), "reset refused")
        return True

    # --- cycles ---

    def fixed_series(self):
        count = self.rand.randint(1, BUFFERS)
        if not self.configure([("CycleMode", "Fixed"), ("FrameCount", count), ("TriggerMode", "Internal"),
                               ("ExposureTime", 0.0005), ("FrameRate", 1000)]):
            return
        if not self.arm():
            return
        self.last_count = self.rest_of_series(0, exact=True)
        self.ended(count)
        self.counts["fixed"] += 1

    def triggered_run(self):
        count = self.rand.randint(1, 6)
        if not self.configure([("CycleMode", "Continuous"), ("FrameCount", 0), ("TriggerMode", "Software"),
                               ("ExposureTime", 0.0005), ("FrameRate", 1000)]):
            return
        if not self.arm():
            return
        got = 0
        for number in range(1, count + 1):
            check(self.call("POST", "/commands", '["SoftwareTrigger"]') == (200, ""), "trigger refused")
            header, data = self.recv()
            if header == END_OF_SERIES:  # failed on the way (a fault)
                check(self.ended(None), "end-of-series in a running triggered run")
                self.counts["triggered"] += 1
                return
            self.frame(header, data, number, number - 1)
            got = number
        check(self.call("POST", "/stop") == (200, "") or self.state()["state"] == "ERROR", "stop refused")
        self.last_count = self.rest_of_series(got, exact=True)
        self.ended(None)
        self.counts["triggered"] += 1

    def stopped_run(self, receiver_leaves):
        if not self.configure([("CycleMode", "Continuous"), ("FrameCount", 0), ("TriggerMode", "Internal"),
                               ("ExposureTime", 0.0005), ("FrameRate", 500)]):
            return
        if not self.arm():
            return
        want = self.rand.randint(1, 40)
        got, camera_n = 0, 0
        while got < want:
            header, data = self.recv()
            if header == END_OF_SERIES:
                check(self.ended(None), "end-of-series in a running continuous run")
                self.counts["stopped"] += 1
                return
            camera_n = self.frame(header, data, got + 1, camera_n)
            got += 1
        if receiver_leaves:
            # The service notices within a second and ends the run in ERROR.
            self.drop_receiver()
            deadline = time.monotonic() + RECV_TIMEOUT
            while (state := self.state())["state"] == "RUNNING":
                check(time.monotonic() < deadline, "receiver's departure not noticed")
                time.sleep(0.01)
            check(state["state"] == "ERROR", f"after the receiver left: {state}")
            check(self.call("POST", "/reset") == (200, ""), "reset refused")
            self.new_receiver()
            self.counts["left"] += 1
            return
        status = self.call("POST", "/stop")
        check(status == (200, "") or self.state()["state"] == "ERROR", f"stop: {status}")
        self.rest_of_series(got, exact=False)
        self.ended(None)
        self.counts["stopped"] += 1

    def heartbeat_pause(self):
        """Idle with a receiver: heartbeats must come."""
        before = self.counts["heartbeats"]
        deadline = time.monotonic() + 5
        while self.counts["heartbeats"] == before:
            check(time.monotonic() < deadline, "no heartbeat while idle")
            if self.rx.poll(100):
                header, _ = self.rx.recv_multipart()
                check(b'"type":"heartbeat"' in header, f"unexpected message while idle: {header[:100]}")
                self.counts["heartbeats"] += 1

    def cycle(self):
        self.counts["cycles"] += 1
        c = self.counts["cycles"]
        if c % 10 == 0:
            self.new_receiver()  # the old one leaves between acquisitions
        if time.monotonic() - self.last_pause > 20:
            self.heartbeat_pause()
            self.last_pause = time.monotonic()
        kind = self.rand.random()
        if kind < 0.5:
            self.fixed_series()
        elif kind < 0.75:
            self.triggered_run()
        else:
            self.stopped_run(receiver_leaves=self.rand.random() < 0.05)

    def settle(self):
        """Waits until the thread and file counts stop moving (connection
        threads and sockets going away); returns (threads, fds, rss)."""
        last, stable_since = None, time.monotonic()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            now = (self.svc.threads(), self.svc.open_files())
            if now != last:
                last, stable_since = now, time.monotonic()
            elif time.monotonic() - stable_since > 2:
                break
            time.sleep(0.1)
        return last[0], last[1], self.svc.rss()

    def quiet(self):
        self.drop_receiver()
        self._wait_receivers()

    def run(self):
        started = time.monotonic()
        self.new_receiver()
        # Warm-up: every kind of cycle, the allocator's arenas and the
        # service's lazily made threads and sockets.
        while self.counts["cycles"] < 40:
            self.cycle()
        self.quiet()
        threads0, fds0, rss0 = self.settle()

        pollers = [threading.Thread(target=self._poll, args=("/state", "state_polls", True)),
                   threading.Thread(target=self._poll, args=("/statistics", "statistics_polls", False))]
        for t in pollers:
            t.start()
        try:
            self.new_receiver()
            while time.monotonic() - started < self.seconds:
                check(self.svc.proc.poll() is None, f"serve exited with {self.svc.proc.returncode}")
                self.cycle()
        finally:
            self.stop_polling.set()
            for t in pollers:
                t.join(timeout=30)
        self.quiet()
        check(not self.poll_failures, f"{len(self.poll_failures)} failed polls, first: {self.poll_failures[:3]}")
        threads1, fds1, rss1 = self.settle()
        self.result = dict(threads=(threads0, threads1), fds=(fds0, fds1), rss=(rss0, rss1),
                           seconds=time.monotonic() - started)
        check(threads1 == threads0, f"threads {threads0} -> {threads1}")
        check(fds1 == fds0, f"open files {fds0} -> {fds1}")
        check(rss1 - rss0 <= RSS_TOLERANCE, f"RSS grew by {(rss1 - rss0) / 2**20:.1f} MiB")
        check(self.svc.proc.poll() is None, f"serve exited with {self.svc.proc.returncode}")

    def logged(self, prefix):
        count = 0
        with open(self.svc.log_path, "rb") as f:
            for line in f:
                if prefix in line:
                    count += 1
        return count

    def summary(self, failure):
        c = self.counts
        r = getattr(self, "result", None)
        mib = lambda b: f"{b / 2**20:.1f}"  # noqa: E731
        flushes = self.logged(b"could not flush the camera's buffer queue")
        retries = self.logged(b"attempt 1 of 3 to stop the camera failed")
        parts = [
            f"soak {'FAIL' if failure else 'PASS'}:",
            f"{c['cycles']} cycles ({c['fixed']} fixed series, {c['triggered']} triggered runs, "
            f"{c['stopped']} stopped runs, {c['left']} receivers left mid-run),",
            f"{c['frames']} frames,",
            f"{c['fault_errors'] + c['arm_faults'] + c['configure_faults'] + flushes + retries} faults injected "
            f"({c['fault_errors']} failed acquisitions, {c['arm_faults']} failed arms, "
            f"{c['configure_faults']} failed configurations, {flushes} failed flushes, {retries} stop retries),",
            f"{c['heartbeats']} heartbeats,",
            f"{c['state_polls']} state and {c['statistics_polls']} statistics polls"
            f"{' (route absent)' if self.statistics_absent else ''},",
        ]
        if r:
            parts += [f"RSS {mib(r['rss'][0])}->{mib(r['rss'][1])} MiB,",
                      f"threads {r['threads'][0]}->{r['threads'][1]},", f"fds {r['fds'][0]}->{r['fds'][1]},",
                      f"{r['seconds']:.0f} s"]
        line = " ".join(parts)
        if failure:
            line += f" -- {failure}"
        return line


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=str(HERE.parents[1] / "build" / "lumrake"))
    parser.add_argument("--seconds", type=int, default=int(os.environ.get("SOAK_SECONDS", "600")))
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    soak = Soak(args.bin, args.seconds, args.seed)
    failure = None
    try:
        try:
            soak.run()
        except AssertionError as e:  # a SoakFailure, or the driver's own check
            failure = str(e)
        finally:
            soak.svc.stop()
        print(soak.summary(failure), flush=True)
        if failure:
            kept = soak.svc.log_path + ".kept"
            shutil.copyfile(soak.svc.log_path, kept)
            sys.stderr.write(f"service log: kept in {kept}\n")
    finally:
        soak.svc.close()
    return 1 if failure else 0


if __name__ == "__main__":
    sys.exit(main())
