#!/usr/bin/python3
"""A receiver written as a user would write one, for the end-to-end bench.

    bench/checking_receiver.py -connect ENDPOINT [-series N] [-idle-timeout S] [-camera-frames] [-rcvhwm N]

Python with pyzmq, receiving without copying (the frame stays in ZeroMQ's
message, read through a numpy view), on the glibc settings the README gives
receivers (the bench sets them in its environment). It counts what
lumrake_bench_receiver counts (bench/bench_receiver.cpp), for uncompressed
frames, and prints the same JSON line at every end-of-series message:
frames, bytes, seconds, frames_per_second, stream_lost, camera_lost,
unreadable, first_camera_frame, max_interval_ms, minor_faults_per_frame,
peak_rss_mb, pauses (0) and paused_ms (0). With -camera-frames it also
compares a whole frame with the simulated camera's pattern, the first of each
series and then one every half second, and adds compared and mismatched (the
frames whose every pixel it checked, and those that differed). Without it
the same comparisons are made against the first frame of the series, so
that the yardstick's receiver does the same work.

Exits 0 after N series (default 1), and 1 with a message on standard error
when no message came for the idle time-out (default 30 s), a message is
malformed or an option is wrong.
"""
import json
import resource
import sys
import time

import numpy as np
import zmq

PERIOD = 4093
KEY_PIXELS = 12
COMPARE_EVERY = 0.5  # seconds


def fail(what):
    sys.stderr.write(f"checking_receiver: {what}\n")
    sys.exit(1)


def base_table():
    i = np.arange(PERIOD, dtype=np.uint32)
    h = i * np.uint32(2654435761)
    h ^= h >> np.uint32(13)
    h *= np.uint32(2246822519)
    h ^= h >> np.uint32(16)
    return (200 + (i % 64) * 48 + (h % 16)).astype("<u2")


BASE = base_table()
INVERSE_13 = pow(13, -1, PERIOD)
# n mod PERIOD by the first pixels of row 0 (row 0 of frame n starts at 13n mod PERIOD).
BY_KEY = {BASE[np.arange(i, i + KEY_PIXELS) % PERIOD].tobytes(): i * INVERSE_13 % PERIOD for i in range(PERIOD)}
if len(BY_KEY) != PERIOD:
    fail(f"{KEY_PIXELS} pixels do not identify a frame")


class Pattern:
    """The simulated camera's frames of one size: (x + 7y) mod PERIOD once,
    a frame from it when asked."""

    def __init__(self, width, height):
        self.shape = (height, width)
        self._grid = (np.arange(width)[None, :] + 7 * np.arange(height)[:, None]) % PERIOD

    def frame(self, n):
        return BASE[(self._grid + 13 * n) % PERIOD]


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


class Series:
    def __init__(self):
        self.frames = self.bytes = self.stream_lost = self.camera_lost = self.unreadable = 0
        self.compared = self.mismatched = 0
        self.first_camera_frame = -1
        self.last_frame_number = self.last_camera_frame = self.last_read_frame_number = 0
        self.first = self.last = self.next_compare = 0.0
        self.max_interval_ms = 0.0
        self.faults_at_start = 0
        self.reference = None  # without -camera-frames: the first frame, compared against

    def line(self, camera_frames):
        seconds = self.last - self.first
        out = {
            "frames": self.frames, "bytes": self.bytes, "seconds": seconds,
            "frames_per_second": (self.frames - 1) / seconds if self.frames > 1 and seconds > 0 else 0.0,
            "stream_lost": self.stream_lost, "camera_lost": self.camera_lost, "unreadable": self.unreadable,
            "first_camera_frame": self.first_camera_frame, "max_interval_ms": self.max_interval_ms,
            "minor_faults_per_frame": (minor_faults() - self.faults_at_start) / self.frames if self.frames else 0.0,
            "peak_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024, "pauses": 0, "paused_ms": 0,
            "compared": self.compared,
        }
        if camera_frames:
            out["mismatched"] = self.mismatched
        return json.dumps(out, separators=(",", ":"))


def parse(argv):
    opts = {"connect": None, "series": 1, "idle_timeout": 30.0, "camera_frames": False, "rcvhwm": 8}
    args = iter(argv)
    for arg in args:
        if arg == "-camera-frames":
            opts["camera_frames"] = True
            continue
        key = {"-connect": "connect", "-series": "series", "-idle-timeout": "idle_timeout",
               "-rcvhwm": "rcvhwm"}.get(arg)
        if key is None:
            fail(f"unknown option {arg}")
        value = next(args, None)
        if value is None:
            fail("an option lacks its value")
        try:
            opts[key] = value if key == "connect" else type(opts[key])(value)
        except ValueError:
            fail(f"{arg}: not a number: {value!r}")
    if not opts["connect"] or opts["series"] < 1 or not opts["idle_timeout"] > 0 or opts["rcvhwm"] < 1:
        fail("usage: checking_receiver.py -connect ENDPOINT [-series N>0] [-idle-timeout S>0] [-camera-frames] "
             "[-rcvhwm N>0]")
    return opts


def main(argv):
    opts = parse(argv)
    camera_frames = opts["camera_frames"]
    ctx = zmq.Context()
    pull = ctx.socket(zmq.PULL)
    pull.setsockopt(zmq.RCVHWM, opts["rcvhwm"])
    pull.setsockopt(zmq.RCVTIMEO, int(opts["idle_timeout"] * 1000))
    pull.connect(opts["connect"])
    patterns = {}
    s = Series()
    done = 0
    while done < opts["series"]:
        try:
            parts = pull.recv_multipart(copy=False)
        except zmq.Again:
            fail("no message within the idle time-out")
        now = time.monotonic()
        if len(parts) > 2:
            fail("a message of more than two parts")
        try:
            header = json.loads(parts[0].bytes)
        except ValueError:
            fail("a header that is not JSON")
        number = header.get("frame_number") if isinstance(header, dict) else None
        if not isinstance(number, int):
            if isinstance(header, dict) and "type" in header:
                continue  # a heartbeat
            fail("a header without frame_number")
        if number == 0:  # end of series
            print(s.line(camera_frames), flush=True)
            s = Series()
            done += 1
            continue
        if s.frames == 0:
            s.first = s.next_compare = now
            s.faults_at_start = minor_faults()
        else:
            s.max_interval_ms = max(s.max_interval_ms, (now - s.last) * 1000)
        s.last = now
        s.frames += 1
        data = parts[1].buffer if len(parts) == 2 else memoryview(b"")
        s.bytes += len(data)
        s.stream_lost += max(number - s.last_frame_number - 1, 0)
        s.last_frame_number = number
        meta = header.get("image_meta") or {}
        width, height = meta.get("width", 0), meta.get("height", 0)
        whole = len(data) == width * height * 2 and width > 0 and height > 0
        pixels = np.frombuffer(data, dtype="<u2", count=width * height) if whole else None
        compare = whole and now >= s.next_compare
        if compare:
            s.next_compare = now + COMPARE_EVERY
        if not camera_frames:
            if compare:
                if s.reference is None:
                    s.reference = pixels.copy()
                s.compared += 1
                np.array_equal(pixels, s.reference)
            continue
        residue = BY_KEY.get(bytes(data[:KEY_PIXELS * 2])) if len(data) >= KEY_PIXELS * 2 else None
        if residue is None:
            s.unreadable += 1
            continue
        # The smallest n past the last one with this residue (frames from 1).
        n = s.last_camera_frame + 1
        n += (residue - n) % PERIOD
        if s.first_camera_frame < 0:
            s.first_camera_frame = n
        s.camera_lost += max(n - s.last_camera_frame - (number - s.last_read_frame_number), 0)
        s.last_camera_frame = n
        s.last_read_frame_number = number
        if compare:
            pattern = patterns.get((width, height))
            if pattern is None:
                pattern = patterns[(width, height)] = Pattern(width, height)
            s.compared += 1
            if not np.array_equal(pixels.reshape(pattern.shape), pattern.frame(n)):
                s.mismatched += 1
    pull.close(linger=0)
    ctx.term()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
