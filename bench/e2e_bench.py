#!/usr/bin/python3
"""The delivered frame rate end to end: lumrake serve on the simulated camera
at full frame (2560x2160 Mono16) into one PULL receiver, over a rising sweep
of frame rates, uncompressed and bitshuffle-LZ4; then a receiver that stops
reading for a while at regular times; beside it, plain ZeroMQ moving the
same-size messages into the same receiver as the yardstick: once from one
buffer (which stays in the CPU's cache), once from as many distinct buffers
as the service cycles through with its send queue full, and once from those
buffers each written whole before it is sent (what the simulated camera costs
the machine: it writes every frame with the CPU, where a real camera's DMA
costs nothing; the fair yardstick for the service on the simulated camera).

    bench/e2e_bench.py [BUILD_DIR]

Writes BUILD_DIR/bench.json and prints a table; serve's log (its standard
error, read as it comes) goes to BUILD_DIR/bench-serve.log. One serve runs
every acquisition, uncompressed sweep first, with no warm-up before it: the
first row is the first acquisition after serve started, and its figures are
repeated apart (first_acquisition). Per acquisition:

  - frames/s and GB/s delivered;
  - frames lost as the receiver sees them (camera gaps in the pixels plus
    gaps in the stream's frame numbers) and as the service counts them
    (frames_lost of GET /statistics);
  - how long the successful POST /arm took (the first acquisition's apart
    from the later ones': the first readies buffers that later ones of the
    same frame size reuse);
  - the service's minor page faults per frame from /proc/<pid>/stat between
    the arm and the stop, and the acquisition loop's own, minor and major,
    from the line serve logs at the end of an acquisition,
    "acquisition loop: <minor> minor and <major> major page faults in
    <frames> frames" (null in bench.json and "n/a" in the table when serve
    logs no such line);
  - the service's peak resident memory so far (VmHWM), and at the end;
  - the highest loss-free rate of each sweep.

The receiver that pauses stops reading for BENCH_PAUSE_MS once every
BENCH_PAUSE_EVERY_MS from each acquisition's first frame on (the receiver's
-pause-ms and -pause-every-ms), uncompressed, for BENCH_SECONDS at each of
BENCH_PAUSE_RATES, after the sweeps on the same serve. Settings from the
environment:

    BENCH_SECONDS         seconds per rate and for the yardstick (default 10)
    BENCH_RATES           uncompressed frame rates (default 25,50,100,150,200,250)
    BENCH_LZ4_RATES       compressed frame rates (default 10,25,50,75,100; empty skips)
    BENCH_PAUSE_RATES     uncompressed frame rates with the receiver that pauses
                          (default 150; empty skips)
    BENCH_PAUSE_MS        how long it stops reading, in ms (default 200)
    BENCH_PAUSE_EVERY_MS  once every how many ms (default 1000; more than BENCH_PAUSE_MS)
    BENCH_MALLOC          "tuned" (default) runs the receiver with the glibc
                          settings README.md recommends, "default" without them
    BENCH_SERVE_ARGS      more options for serve, split at blanks
    BENCH_YARDSTICK       "0" skips plain ZeroMQ (for runs that only count losses)
    BENCH_RECEIVERS       receivers (default 1): serve -receivers N, one receiver
                          process on each of the N data ports; the frames/s and
                          GB/s of a row are those of all of them together
    BENCH_PYTHON_RECEIVER "1" receives with bench/checking_receiver.py, a receiver
                          as a user writes one (pyzmq without copying, a whole
                          frame compared with the camera's pattern twice a
                          second), the service and the yardsticks alike;
                          uncompressed only (BENCH_LZ4_RATES and
                          BENCH_PAUSE_RATES empty)

With several receivers each one sees only its share of the frame numbers, so
the losses of a row are the service's: camera_lost is frames_lost of GET
/statistics, stream_lost the frames the service sent that no receiver got
(frames_sent less the frames received); the pixels are not read.

Every wait has a deadline, and every process started is killed at the end.
"""
import http.client
import json
import os
import pathlib
import re
import select
import shlex
import signal
import socket
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
WIDTH, HEIGHT, PIXEL_BYTES = 2560, 2160, 2
FRAME_BYTES = WIDTH * HEIGHT * PIXEL_BYTES

# The receiver's glibc settings: large blocks come from one heap (no mmap,
# no trimming, one arena for ZeroMQ's I/O thread too) that is kept, so
# ZeroMQ's 11 MB messages reuse touched pages; the receiver writes some of
# that heap before it connects (-warm-mb), so the first series does too.
TUNED_MALLOC = {
    "MALLOC_MMAP_THRESHOLD_": str(32 * 1024 * 1024),
    "MALLOC_TRIM_THRESHOLD_": str(1024 * 1024 * 1024),
    "MALLOC_TOP_PAD_": str(64 * 1024 * 1024),
    "MALLOC_ARENA_MAX": "1",
}


# The line serve logs at the end of every acquisition about its loop's page faults.
LOOP_FAULTS = re.compile(r"acquisition loop: (\d+) minor and (\d+) major page faults in (\d+) frames")
# The line that closes every acquisition in serve's log.
ACQUISITION_ENDED = "acquisition ended: "


def env_rates(name, default):
    text = os.environ.get(name, default)
    try:
        return [float(r) for r in text.split(",") if r.strip()]
    except ValueError:
        sys.exit(f"e2e_bench: {name}={text!r}: expected comma-separated frame rates")


def env_ms(name, default):
    text = os.environ.get(name, default)
    try:
        value = float(text)
    except ValueError:
        value = float("nan")
    if not 0 < value <= 1e9:
        sys.exit(f"e2e_bench: {name}={text!r}: expected milliseconds, a number > 0")
    return value


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_run(count):
    """The first of count consecutive ports that are free now."""
    for _ in range(200):
        first = free_port()
        held = []
        try:
            for port in range(first + 1, first + count):
                s = socket.socket()
                held.append(s)
                s.bind(("127.0.0.1", port))
            return first
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    sys.exit(f"e2e_bench: no {count} consecutive free ports")


def env_receivers():
    text = os.environ.get("BENCH_RECEIVERS", "1")
    if not text.isdigit() or not 1 <= int(text) <= 64:
        sys.exit(f"e2e_bench: BENCH_RECEIVERS={text!r}: expected a number of receivers from 1 to 64")
    return int(text)


class Processes:
    """Every process started, killed (if still running) on exit."""

    def __init__(self):
        self.procs = []

    def start(self, cmd, **kwargs):
        proc = subprocess.Popen(cmd, **kwargs)
        self.procs.append(proc)
        return proc

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=10)


def read_json_line(proc, what, timeout):
    """The next line of proc's stdout as JSON, within timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], 0.2)
        if ready:
            line = proc.stdout.readline()
            if not line:
                break
            return json.loads(line)
        if proc.poll() is not None:
            break
    raise RuntimeError(f"{what}: no result within {timeout} s (exit status {proc.poll()})")


class ServeLog:
    """serve's standard error, read by a thread as it comes and copied into
    a file: serve writes its log there while holding its log lock, so a full
    pipe would stall the service. The lines the bench waits for (an
    acquisition's end, its loop's page faults) are kept as events, in order."""

    def __init__(self, stream, path):
        self.cond = threading.Condition()
        self.events = []  # ("ended", None) or ("faults", (minor, major, frames))
        self.closed = False
        self.thread = threading.Thread(target=self._read, args=(stream, path), daemon=True)
        self.thread.start()

    def _read(self, stream, path):
        try:
            with open(path, "wb") as out:
                for line in iter(stream.readline, b""):
                    out.write(line)
                    out.flush()
                    text = line.decode(errors="replace")
                    found = LOOP_FAULTS.search(text)
                    if found:
                        self._add(("faults", tuple(int(g) for g in found.groups())))
                    elif ACQUISITION_ENDED in text:
                        self._add(("ended", None))
        finally:
            with self.cond:
                self.closed = True
                self.cond.notify_all()

    def _add(self, event):
        with self.cond:
            self.events.append(event)
            self.cond.notify_all()

    def mark(self):
        """Where the events of what comes next start."""
        with self.cond:
            return len(self.events)

    def wait(self, since, kind, timeout):
        """The value of the first event of kind from since on, waiting at most
        timeout seconds for it: False when none came."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for name, value in self.events[since:]:
                    if name == kind:
                        return value
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    return False
                self.cond.wait(left)

    def join(self, timeout=10):
        self.thread.join(timeout)


class Service:
    def __init__(self, procs, binary, log_path, receivers=1):
        self.receivers = receivers
        self.data = free_run(receivers)
        others = []
        while len(others) < 2:
            port = free_port()
            if not self.data <= port < self.data + receivers:
                others.append(port)
        self.control, self.meta = others
        self.acquisitions = 0
        env = dict(os.environ, LUMRAKE_ATCORE="sim", TZ="UTC")
        env.pop("LUMRAKE_SIM", None)
        fanout = ["-receivers", str(receivers)] if receivers > 1 else []
        self.proc = procs.start(
            [binary, "serve", "-control-port", str(self.control), "-data-port", str(self.data),
             "-meta-port", str(self.meta), *fanout, *shlex.split(os.environ.get("BENCH_SERVE_ARGS", ""))],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.log = ServeLog(self.proc.stderr, log_path)
        self.until(lambda: self.request("GET", "/state")[0] == 200, "GET /state", 20)

    def request(self, method, path, body=None, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.control, timeout=timeout)
        try:
            conn.request(method, path, body=None if body is None else json.dumps(body))
            resp = conn.getresponse()
            return resp.status, resp.read().decode(errors="replace")
        except OSError as err:
            return None, str(err)
        finally:
            conn.close()

    def must(self, method, path, body=None):
        status, text = self.request(method, path, body)
        if status != 200:
            raise RuntimeError(f"{method} {path}: {status} {text}")
        return text

    def until(self, condition, what, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"serve exited with {self.proc.returncode}")
            if condition():
                return
            time.sleep(0.05)
        raise RuntimeError(f"{what}: not within {timeout} s")

    def minor_faults(self):
        """Minor page faults of the service so far (/proc/<pid>/stat, field 10)."""
        stat = pathlib.Path(f"/proc/{self.proc.pid}/stat").read_text()
        return int(stat[stat.rindex(")") + 2:].split()[7])

    def peak_rss_mb(self):
        try:
            for line in pathlib.Path(f"/proc/{self.proc.pid}/status").read_text().splitlines():
                if line.startswith("VmHWM:"):
                    return round(int(line.split()[1]) / 1024, 1)
        except OSError:
            pass
        return None


def per_frame(count, frames, digits=1):
    return round(count / frames, digits) if frames else None


def combined(lines, stats):
    """One receiver's line as it is; several receivers' lines as one: their
    frames and bytes together over the longest of their times, and the
    service's losses (see the module's text)."""
    if len(lines) == 1:
        return lines[0]
    frames = sum(g["frames"] for g in lines)
    seconds = max(g["seconds"] for g in lines)
    return {
        "frames": frames,
        "bytes": sum(g["bytes"] for g in lines),
        "seconds": seconds,
        "frames_per_second": frames / seconds if seconds else 0,
        "camera_lost": stats.get("frames_lost", 0),
        "stream_lost": stats.get("frames_sent", frames) - frames,
        "unreadable": sum(g["unreadable"] for g in lines),
        "max_interval_ms": max(g["max_interval_ms"] for g in lines),
        "minor_faults_per_frame": sum(g["minor_faults_per_frame"] * g["frames"] for g in lines) / frames
        if frames else 0,
        "pauses": sum(g.get("pauses", 0) for g in lines),
        "paused_ms": max(g.get("paused_ms", 0) for g in lines),
        "per_receiver_fps": [round(g["frames_per_second"], 2) for g in lines],
    }


def run_rate(svc, receivers, rate, lz4, seconds):
    svc.must("POST", "/configuration", {
        "streamer_config": {"lz4_compression": lz4},
        "detector_config": [
            {"feature": "CycleMode", "value": "Continuous"},
            # Without it the loop ends the acquisition at the camera's frame count.
            {"feature": "FrameCount", "value": 0},
            {"feature": "ExposureTime", "value": min(0.001, 0.5 / rate)},
            {"feature": "FrameRate", "value": rate},
        ],
    })
    # Arming needs the receiver's connection to be complete: the arms refused
    # for want of it are retried, and the one that succeeds is timed.
    arm_seconds = []

    def armed():
        for receiver in receivers:
            if receiver.poll() is not None:
                raise RuntimeError(f"a receiver exited with {receiver.returncode}")
        began = time.monotonic()
        if svc.request("POST", "/arm")[0] != 200:
            return False
        arm_seconds.append(time.monotonic() - began)
        return True

    faults_before = svc.minor_faults()
    mark = svc.log.mark()
    svc.until(armed, "POST /arm", 20)
    svc.acquisitions += 1
    started = time.monotonic()
    time.sleep(seconds)
    svc.must("POST", "/stop")
    wall = time.monotonic() - started
    faults = svc.minor_faults() - faults_before
    lines = [read_json_line(receiver, "receiver", 60) for receiver in receivers]
    status, text = svc.request("GET", "/statistics")
    stats = json.loads(text) if status == 200 else {}
    got = combined(lines, stats)
    # The stop answers after the acquisition's last log lines are written;
    # the reading thread may be a moment behind. The loop's line, when serve
    # logs one, comes with the acquisition's end.
    ended = svc.log.wait(mark, "ended", 30) is not False
    loop = svc.log.wait(mark, "faults", 1 if ended else 0) or None
    lost = got["camera_lost"] + got["stream_lost"]
    row = {
        "acquisition": svc.acquisitions,
        "compressed": lz4,
        "requested_fps": rate,
        "seconds": round(wall, 3),
        "frames": got["frames"],
        "delivered_fps": round(got["frames_per_second"], 2),
        "gigabytes_per_second": round(got["frames_per_second"] * FRAME_BYTES / 1e9, 3),
        "sent_gigabytes_per_second": round(got["bytes"] / got["seconds"] / 1e9, 3) if got["seconds"] else 0,
        "frames_lost": lost,
        "camera_lost": got["camera_lost"],
        "stream_lost": got["stream_lost"],
        "unreadable": got["unreadable"],
        "max_interval_ms": round(got["max_interval_ms"], 1),
        "receiver_faults_per_frame": round(got["minor_faults_per_frame"], 1),
        # Of the service, from before the arm to after the stop: the arm's
        # first touch of its frame buffers included.
        "serve_faults_per_frame": per_frame(faults, got["frames"]),
        "serve_frames_lost": stats.get("frames_lost"),
        "arm_ms": round(arm_seconds[-1] * 1000, 1),
        # The acquisition loop's own, as serve logs them (None: no such line).
        "loop_minor_faults": loop[0] if loop else None,
        "loop_major_faults": loop[1] if loop else None,
        "loop_frames": loop[2] if loop else None,
        "loop_minor_faults_per_frame": per_frame(loop[0], loop[2], 2) if loop else None,
        "loop_major_faults_per_frame": per_frame(loop[1], loop[2], 2) if loop else None,
        "serve_peak_rss_mb": svc.peak_rss_mb(),
        "pauses": got.get("pauses", 0),
        "paused_ms": round(got.get("paused_ms", 0), 1),
    }
    if "per_receiver_fps" in got:
        row["per_receiver_fps"] = got["per_receiver_fps"]
    if "mismatched" in got:  # the checking receiver's whole-frame comparisons
        row["frames_compared"] = got["compared"]
        row["frames_mismatched"] = got["mismatched"]
    if stats:
        row["server_statistics"] = stats
    return row


def queue_frames():
    """The frame buffers the service cycles through when its send queue is
    full: what -send-queue-mb holds, + 2 (as the service sizes its pool)."""
    args = shlex.split(os.environ.get("BENCH_SERVE_ARGS", ""))
    megabytes = 1024
    if "-send-queue-mb" in args[:-1]:
        megabytes = int(args[args.index("-send-queue-mb") + 1])
    return max(1, megabytes * 1024 * 1024 // FRAME_BYTES) + 2


def yardstick(procs, build, seconds, receiver_env, buffers=1, fill=False):
    """Plain ZeroMQ into the same receiver, sending `buffers` distinct
    frame buffers in turn (1: the same cache-resident buffer every time),
    each written whole first with fill."""
    port = free_port()
    endpoint = f"tcp://127.0.0.1:{port}"
    pusher = procs.start([str(build / "bench" / "lumrake_bench_pusher"), "-bind", endpoint,
                          "-seconds", str(seconds), "-bytes", str(FRAME_BYTES), "-buffers", str(buffers),
                          "-fill", "1" if fill else "0"],
                         stdout=subprocess.PIPE, text=True)
    receiver = procs.start([*receiver_command(build), "-connect", endpoint],
                           stdout=subprocess.PIPE, text=True, env=receiver_env)
    got = read_json_line(receiver, "yardstick receiver", seconds + 60)
    read_json_line(pusher, "yardstick sender", 30)
    return {
        "buffers": buffers,
        "filled": fill,
        "frames": got["frames"],
        "delivered_fps": round(got["frames_per_second"], 2),
        "gigabytes_per_second": round(got["frames_per_second"] * FRAME_BYTES / 1e9, 3),
        "receiver_faults_per_frame": round(got["minor_faults_per_frame"], 1),
    }


def highest_loss_free(rows):
    free = [r["requested_fps"] for r in rows
            if r["frames_lost"] == 0 and r["unreadable"] == 0 and r.get("frames_mismatched", 0) == 0]
    return max(free) if free else None


def receiver_command(build):
    """The receiver program: lumrake_bench_receiver, or with
    BENCH_PYTHON_RECEIVER=1 bench/checking_receiver.py (same options and
    output)."""
    if os.environ.get("BENCH_PYTHON_RECEIVER", "0") == "1":
        return [sys.executable, str(ROOT / "bench" / "checking_receiver.py")]
    return [str(build / "bench" / "lumrake_bench_receiver")]


def start_receivers(procs, build, svc, series, seconds, receiver_env, options=()):
    """The bench receivers, one on each of serve's data ports, for series
    acquisitions. One alone checks the camera's frame numbers in the pixels."""
    check = ["-camera-frames"] if svc.receivers == 1 else []
    return [procs.start([*receiver_command(build),
                         "-connect", f"tcp://127.0.0.1:{svc.data + i}", *check,
                         "-series", str(series), "-idle-timeout", str(seconds + 60), *options],
                        stdout=subprocess.PIPE, text=True, env=receiver_env)
            for i in range(svc.receivers)]


def print_row(stream, row):
    compared = f", {row['frames_mismatched']} of {row['frames_compared']} compared frames differ" \
        if "frames_compared" in row else ""
    each = f" ({', '.join(f'{f:g}' for f in row['per_receiver_fps'])} per receiver)" \
        if "per_receiver_fps" in row else ""
    print(f"  {stream:<5} {row['requested_fps']:6g} fps requested: {row['delivered_fps']:7.2f} fps "
          f"delivered{each}, {row['gigabytes_per_second']:.3f} GB/s, lost {row['frames_lost']} "
          f"(camera {row['camera_lost']}, stream {row['stream_lost']}; service {row['serve_frames_lost']}), "
          f"arm {row['arm_ms']:g} ms{compared}", flush=True)


def first_acquisition(rows):
    """The figures of the first acquisition after serve started, or None."""
    for stream, row in rows:
        if row["acquisition"] == 1:
            keys = ("requested_fps", "delivered_fps", "frames", "frames_lost", "camera_lost", "stream_lost",
                    "serve_frames_lost", "arm_ms", "serve_faults_per_frame", "loop_minor_faults_per_frame",
                    "loop_major_faults_per_frame", "serve_peak_rss_mb")
            return {"stream": stream, **{k: row[k] for k in keys}}
    return None


def main():
    # A terminated bench still kills what it started (Processes.__exit__).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
    seconds = float(os.environ.get("BENCH_SECONDS", "10"))
    rates = env_rates("BENCH_RATES", "25,50,100,150,200,250")
    lz4_rates = env_rates("BENCH_LZ4_RATES", "10,25,50,75,100")
    pause_rates = env_rates("BENCH_PAUSE_RATES", "150")
    pause_ms = env_ms("BENCH_PAUSE_MS", "200")
    pause_every_ms = env_ms("BENCH_PAUSE_EVERY_MS", "1000")
    if pause_rates and pause_ms >= pause_every_ms:
        sys.exit(f"e2e_bench: BENCH_PAUSE_MS={pause_ms:g} must be less than BENCH_PAUSE_EVERY_MS={pause_every_ms:g}")
    malloc = os.environ.get("BENCH_MALLOC", "tuned")
    if malloc not in ("tuned", "default"):
        sys.exit(f"e2e_bench: BENCH_MALLOC={malloc!r}: expected tuned or default")
    receiver_env = dict(os.environ, **(TUNED_MALLOC if malloc == "tuned" else {}))
    receivers = env_receivers()
    python_receiver = os.environ.get("BENCH_PYTHON_RECEIVER", "0")
    if python_receiver not in ("0", "1"):
        sys.exit(f"e2e_bench: BENCH_PYTHON_RECEIVER={python_receiver!r}: expected 0 or 1")
    if python_receiver == "1" and (lz4_rates or pause_rates):
        sys.exit("e2e_bench: BENCH_PYTHON_RECEIVER=1 receives uncompressed frames without pausing: "
                 "set BENCH_LZ4_RATES= and BENCH_PAUSE_RATES=")
    log_path = build / "bench-serve.log"

    result = {"frame": f"{WIDTH}x{HEIGHT} Mono16", "frame_bytes": FRAME_BYTES, "seconds_per_rate": seconds,
              "serve_args": os.environ.get("BENCH_SERVE_ARGS", ""),
              "receiver_malloc": malloc, "receivers": receivers,
              "receiver": "checking_receiver.py" if python_receiver == "1" else "lumrake_bench_receiver",
              "cpus": os.cpu_count(), "load_average_before": os.getloadavg()}
    sweeps = {}
    done = []  # (stream, row) in the order of the acquisitions
    with Processes() as procs:
        svc = Service(procs, str(build / "lumrake"), log_path, receivers)
        total = len(rates) + len(lz4_rates)
        if total:
            rx = start_receivers(procs, build, svc, total, seconds, receiver_env)
            for lz4, sweep in ((False, rates), (True, lz4_rates)):
                rows = []
                for rate in sweep:
                    row = run_rate(svc, rx, rate, lz4, seconds)
                    rows.append(row)
                    done.append(("lz4" if lz4 else "uncompressed", row))
                    print_row("lz4" if lz4 else "raw", row)
                sweeps["lz4" if lz4 else "uncompressed"] = rows
            # They leave after their last series: one set of receivers at a time.
            for receiver in rx:
                receiver.wait(timeout=30)
        if pause_rates:
            rx = start_receivers(procs, build, svc, len(pause_rates), seconds, receiver_env,
                                 ("-pause-ms", f"{pause_ms:g}", "-pause-every-ms", f"{pause_every_ms:g}"))
            rows = []
            for rate in pause_rates:
                row = run_rate(svc, rx, rate, False, seconds)
                rows.append(row)
                done.append(("uncompressed, receiver pausing", row))
                print_row("pause", row)
            result["paused_receiver"] = {"pause_ms": pause_ms, "pause_every_ms": pause_every_ms, "rates": rows}
            for receiver in rx:
                receiver.wait(timeout=30)
        result["serve_peak_rss_mb"] = svc.peak_rss_mb()
        svc.proc.kill()
        svc.log.join()
        if os.environ.get("BENCH_YARDSTICK", "1") != "0":
            result["yardstick"] = yardstick(procs, build, seconds, receiver_env)
            result["yardstick_queue_buffers"] = yardstick(procs, build, seconds, receiver_env, queue_frames())
            result["yardstick_filled"] = yardstick(procs, build, seconds, receiver_env, queue_frames(), fill=True)

    for name, rows in sweeps.items():
        result[name] = {"rates": rows, "highest_loss_free_fps": highest_loss_free(rows)}
    result["first_acquisition"] = first_acquisition(done)
    arms = [row["arm_ms"] for _, row in done]
    result["arm_ms"] = {"first": arms[0] if arms else None, "later": arms[1:]}
    raw = sweeps.get("uncompressed") or []
    if raw and result.get("yardstick", {}).get("delivered_fps", 0) > 0:
        best = max(raw, key=lambda r: r["delivered_fps"])
        result["saturation"] = {
            "requested_fps": best["requested_fps"],
            "delivered_fps": best["delivered_fps"],
            "ratio_to_yardstick": round(best["delivered_fps"] / result["yardstick"]["delivered_fps"], 3),
        }
        for key in ("queue_buffers", "filled"):
            if result[f"yardstick_{key}"]["delivered_fps"] > 0:
                result["saturation"][f"ratio_to_yardstick_{key}"] = round(
                    best["delivered_fps"] / result[f"yardstick_{key}"]["delivered_fps"], 3)
    result["load_average_after"] = os.getloadavg()
    (build / "bench.json").write_text(json.dumps(result, indent=2) + "\n")
    print_table(result, done)
    print(f"figures in {build / 'bench.json'}, the service's log in {log_path}")


def loop_faults_cell(row):
    if row["loop_minor_faults_per_frame"] is None:
        return "n/a"
    return f"{row['loop_minor_faults_per_frame']:g} + {row['loop_major_faults_per_frame']:g}"


def print_table(result, done):
    print()
    print("| # | stream | requested fps | delivered fps | GB/s | lost (camera + stream) | service frames_lost "
          "| arm ms | service faults/frame | loop faults/frame (minor + major) | serve peak RSS MB |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for stream, r in done:
        print(f"| {r['acquisition']} | {stream} | {r['requested_fps']:g} | {r['delivered_fps']:.1f} | "
              f"{r['gigabytes_per_second']:.2f} | {r['frames_lost']} ({r['camera_lost']} + {r['stream_lost']}) | "
              f"{r['serve_frames_lost']} | {r['arm_ms']:g} | {r['serve_faults_per_frame']} | "
              f"{loop_faults_cell(r)} | {r['serve_peak_rss_mb']} |")
    if "yardstick" in result:
        y = result["yardstick"]
        print(f"| | plain ZeroMQ, one buffer | as fast as it goes | {y['delivered_fps']:.1f} | "
              f"{y['gigabytes_per_second']:.2f} | | | | | | |")
        y = result["yardstick_queue_buffers"]
        print(f"| | plain ZeroMQ, {y['buffers']} buffers in turn | as fast as it goes | {y['delivered_fps']:.1f} | "
              f"{y['gigabytes_per_second']:.2f} | | | | | | |")
        y = result["yardstick_filled"]
        print(f"| | plain ZeroMQ, {y['buffers']} buffers in turn, each written first | as fast as it goes | "
              f"{y['delivered_fps']:.1f} | {y['gigabytes_per_second']:.2f} | | | | | | |")
    print()
    print("(#: the acquisition's number since serve started; lost: as the receiver saw them, in the pixels and "
          "the frame numbers; service frames_lost: GET /statistics)")
    for name in ("uncompressed", "lz4"):
        if result.get(name, {}).get("rates"):
            print(f"highest loss-free rate, {name}: {result[name]['highest_loss_free_fps']}")
    first = result["first_acquisition"]
    if first:
        print(f"first acquisition after serve started ({first['stream']}, {first['requested_fps']:g} fps "
              f"requested): lost {first['frames_lost']} (camera {first['camera_lost']} + stream "
              f"{first['stream_lost']}), service frames_lost {first['serve_frames_lost']}, "
              f"POST /arm {first['arm_ms']:g} ms")
    later = result["arm_ms"]["later"]
    if later:
        print(f"POST /arm: first {result['arm_ms']['first']:g} ms, later {min(later):g} to {max(later):g} ms "
              f"(median {sorted(later)[len(later) // 2]:g})")
    if "paused_receiver" in result:
        p = result["paused_receiver"]
        for r in p["rates"]:
            print(f"receiver pausing {p['pause_ms']:g} ms every {p['pause_every_ms']:g} ms at "
                  f"{r['requested_fps']:g} fps: {r['frames']} frames delivered, {r['frames_lost']} lost "
                  f"(camera {r['camera_lost']} + stream {r['stream_lost']}), service frames_lost "
                  f"{r['serve_frames_lost']}, {r['pauses']} pauses ({r['paused_ms']:g} ms)")
    if any(row["loop_minor_faults"] is None for _, row in done):
        print("loop faults n/a: serve logged no 'acquisition loop: ... page faults' line "
              "at the end of that acquisition")
    if "saturation" in result:
        s = result["saturation"]
        against = f", {s['ratio_to_yardstick_queue_buffers']:.2f} x with buffers in turn" \
            if "ratio_to_yardstick_queue_buffers" in s else ""
        if "ratio_to_yardstick_filled" in s:
            against += f", {s['ratio_to_yardstick_filled']:.2f} x with buffers in turn each written first"
        print(f"at saturation ({s['requested_fps']:g} fps requested): {s['delivered_fps']:.1f} fps delivered, "
              f"{s['ratio_to_yardstick']:.2f} x plain ZeroMQ with one buffer{against}")
    print(f"serve peak resident memory: {result['serve_peak_rss_mb']} MB")


if __name__ == "__main__":
    main()
