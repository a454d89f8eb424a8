#!/usr/bin/python3
"""The delivered frame rate end to end: lumrake serve on the simulated camera
at full frame (2560x2160 Mono16) into one PULL receiver, over a rising sweep
of frame rates, uncompressed and bitshuffle-LZ4; beside it, plain ZeroMQ
moving the same-size messages into the same receiver as the yardstick:
once from one buffer (which stays in the CPU's cache), once from as many
distinct buffers as the service cycles through with its send queue full.

    bench/e2e_bench.py [BUILD_DIR]

Writes BUILD_DIR/bench.json and prints a table. Per rate: frames/s and GB/s
delivered, frames lost (camera gaps seen in the pixels plus gaps in the
stream's frame numbers) and the highest loss-free rate. Settings from the
environment:

    BENCH_SECONDS     seconds per rate and for the yardstick (default 10)
    BENCH_RATES       uncompressed frame rates (default 25,50,100,150,200,250)
    BENCH_LZ4_RATES   compressed frame rates (default 10,25,50,75,100; empty skips)
    BENCH_MALLOC      "tuned" (default) runs the receiver with the glibc
                      settings README.md recommends, "default" without them
    BENCH_SERVE_ARGS  more options for serve, split at blanks
    BENCH_YARDSTICK   "0" skips plain ZeroMQ (for runs that only count losses)

Every wait has a deadline, and every process started is killed at the end.
"""
import http.client
import json
import os
import pathlib
import select
import shlex
import signal
import socket
import subprocess
import sys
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


def env_rates(name, default):
    text = os.environ.get(name, default)
    try:
        return [float(r) for r in text.split(",") if r.strip()]
    except ValueError:
        sys.exit(f"e2e_bench: {name}={text!r}: expected comma-separated frame rates")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


class Service:
    def __init__(self, procs, binary, log):
        self.control, self.data, self.meta = free_port(), free_port(), free_port()
        env = dict(os.environ, LUMRAKE_ATCORE="sim", TZ="UTC")
        env.pop("LUMRAKE_SIM", None)
        self.proc = procs.start(
            [binary, "serve", "-control-port", str(self.control), "-data-port", str(self.data),
             "-meta-port", str(self.meta), *shlex.split(os.environ.get("BENCH_SERVE_ARGS", ""))],
            env=env, stdout=subprocess.DEVNULL, stderr=log)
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
                    return int(line.split()[1]) / 1024
        except OSError:
            pass
        return None


def run_rate(svc, receiver, rate, lz4, seconds):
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
    # Arming needs the receiver's connection to be complete.
    def armed():
        if receiver.poll() is not None:
            raise RuntimeError(f"the receiver exited with {receiver.returncode}")
        return svc.request("POST", "/arm")[0] == 200

    faults_before = svc.minor_faults()
    svc.until(armed, "POST /arm", 20)
    started = time.monotonic()
    time.sleep(seconds)
    svc.must("POST", "/stop")
    wall = time.monotonic() - started
    faults = svc.minor_faults() - faults_before
    got = read_json_line(receiver, "receiver", 60)
    status, text = svc.request("GET", "/statistics")
    lost = got["camera_lost"] + got["stream_lost"]
    row = {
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
        "serve_faults_per_frame": round(faults / got["frames"], 1) if got["frames"] else None,
    }
    if status == 200:
        row["server_statistics"] = json.loads(text)
    return row


def queue_frames():
    """The frame buffers the service cycles through when its send queue is
    full: what -send-queue-mb holds, + 2 (as the service sizes its pool)."""
    args = shlex.split(os.environ.get("BENCH_SERVE_ARGS", ""))
    megabytes = 1024
    if "-send-queue-mb" in args[:-1]:
        megabytes = int(args[args.index("-send-queue-mb") + 1])
    return max(1, megabytes * 1024 * 1024 // FRAME_BYTES) + 2


def yardstick(procs, build, seconds, receiver_env, buffers=1):
    """Plain ZeroMQ into the same receiver, sending `buffers` distinct
    frame buffers in turn (1: the same cache-resident buffer every time)."""
    port = free_port()
    endpoint = f"tcp://127.0.0.1:{port}"
    pusher = procs.start([str(build / "bench" / "lumrake_bench_pusher"), "-bind", endpoint,
                          "-seconds", str(seconds), "-bytes", str(FRAME_BYTES), "-buffers", str(buffers)],
                         stdout=subprocess.PIPE, text=True)
    receiver = procs.start([str(build / "bench" / "lumrake_bench_receiver"), "-connect", endpoint],
                           stdout=subprocess.PIPE, text=True, env=receiver_env)
    got = read_json_line(receiver, "yardstick receiver", seconds + 60)
    read_json_line(pusher, "yardstick sender", 30)
    return {
        "buffers": buffers,
        "frames": got["frames"],
        "delivered_fps": round(got["frames_per_second"], 2),
        "gigabytes_per_second": round(got["frames_per_second"] * FRAME_BYTES / 1e9, 3),
        "receiver_faults_per_frame": round(got["minor_faults_per_frame"], 1),
    }


def highest_loss_free(rows):
    free = [r["requested_fps"] for r in rows if r["frames_lost"] == 0 and r["unreadable"] == 0]
    return max(free) if free else None


def main():
    # A terminated bench still kills what it started (Processes.__exit__).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
    seconds = float(os.environ.get("BENCH_SECONDS", "10"))
    rates = env_rates("BENCH_RATES", "25,50,100,150,200,250")
    lz4_rates = env_rates("BENCH_LZ4_RATES", "10,25,50,75,100")
    malloc = os.environ.get("BENCH_MALLOC", "tuned")
    if malloc not in ("tuned", "default"):
        sys.exit(f"e2e_bench: BENCH_MALLOC={malloc!r}: expected tuned or default")
    receiver_env = dict(os.environ, **(TUNED_MALLOC if malloc == "tuned" else {}))
    log_path = build / "bench-serve.log"

    result = {"frame": f"{WIDTH}x{HEIGHT} Mono16", "frame_bytes": FRAME_BYTES, "seconds_per_rate": seconds,
              "serve_args": os.environ.get("BENCH_SERVE_ARGS", ""),
              "receiver_malloc": malloc, "cpus": os.cpu_count(), "load_average_before": os.getloadavg()}
    with Processes() as procs, open(log_path, "wb") as log:
        svc = Service(procs, str(build / "lumrake"), log)
        total = len(rates) + len(lz4_rates)
        receiver = procs.start([str(build / "bench" / "lumrake_bench_receiver"),
                                "-connect", f"tcp://127.0.0.1:{svc.data}", "-camera-frames",
                                "-series", str(max(total, 1)), "-idle-timeout", str(seconds + 60)],
                               stdout=subprocess.PIPE, text=True, env=receiver_env)
        sweeps = {}
        for lz4, sweep in ((False, rates), (True, lz4_rates)):
            rows = []
            for rate in sweep:
                row = run_rate(svc, receiver, rate, lz4, seconds)
                rows.append(row)
                print(f"  {'lz4 ' if lz4 else 'raw '} {rate:6g} fps requested: {row['delivered_fps']:7.2f} fps "
                      f"delivered, {row['gigabytes_per_second']:.3f} GB/s, lost {row['frames_lost']} "
                      f"(camera {row['camera_lost']}, stream {row['stream_lost']})", flush=True)
            sweeps["lz4" if lz4 else "uncompressed"] = rows
        result["serve_peak_rss_mb"] = svc.peak_rss_mb()
        svc.proc.kill()
        if os.environ.get("BENCH_YARDSTICK", "1") != "0":
            result["yardstick"] = yardstick(procs, build, seconds, receiver_env)
            result["yardstick_queue_buffers"] = yardstick(procs, build, seconds, receiver_env, queue_frames())

    for name, rows in sweeps.items():
        result[name] = {"rates": rows, "highest_loss_free_fps": highest_loss_free(rows)}
    raw = sweeps.get("uncompressed") or []
    if raw and result.get("yardstick", {}).get("delivered_fps", 0) > 0:
        best = max(raw, key=lambda r: r["delivered_fps"])
        result["saturation"] = {
            "requested_fps": best["requested_fps"],
            "delivered_fps": best["delivered_fps"],
            "ratio_to_yardstick": round(best["delivered_fps"] / result["yardstick"]["delivered_fps"], 3),
        }
        if result["yardstick_queue_buffers"]["delivered_fps"] > 0:
            result["saturation"]["ratio_to_yardstick_queue_buffers"] = round(
                best["delivered_fps"] / result["yardstick_queue_buffers"]["delivered_fps"], 3)
    result["load_average_after"] = os.getloadavg()
    (build / "bench.json").write_text(json.dumps(result, indent=2) + "\n")
    print_table(result)
    print(f"figures in {build / 'bench.json'}, the service's log in {log_path}")


def print_table(result):
    print()
    print("| stream | requested fps | delivered fps | GB/s | lost (camera + stream) | service faults/frame |")
    print("|---|---:|---:|---:|---:|---:|")
    for name in ("uncompressed", "lz4"):
        for r in result.get(name, {}).get("rates", []):
            print(f"| {name} | {r['requested_fps']:g} | {r['delivered_fps']:.1f} | {r['gigabytes_per_second']:.2f} | "
                  f"{r['frames_lost']} ({r['camera_lost']} + {r['stream_lost']}) | {r['serve_faults_per_frame']} |")
    if "yardstick" in result:
        y = result["yardstick"]
        print(f"| plain ZeroMQ, one buffer | as fast as it goes | {y['delivered_fps']:.1f} | "
              f"{y['gigabytes_per_second']:.2f} | | |")
        y = result["yardstick_queue_buffers"]
        print(f"| plain ZeroMQ, {y['buffers']} buffers in turn | as fast as it goes | {y['delivered_fps']:.1f} | "
              f"{y['gigabytes_per_second']:.2f} | | |")
    print()
    for name in ("uncompressed", "lz4"):
        if name in result:
            print(f"highest loss-free rate, {name}: {result[name]['highest_loss_free_fps']}")
    if "saturation" in result:
        s = result["saturation"]
        against = f", {s['ratio_to_yardstick_queue_buffers']:.2f} x with buffers in turn" \
            if "ratio_to_yardstick_queue_buffers" in s else ""
        print(f"at saturation ({s['requested_fps']:g} fps requested): {s['delivered_fps']:.1f} fps delivered, "
              f"{s['ratio_to_yardstick']:.2f} x plain ZeroMQ with one buffer{against}")
    print(f"serve peak resident memory: {result['serve_peak_rss_mb']} MB")


if __name__ == "__main__":
    main()
