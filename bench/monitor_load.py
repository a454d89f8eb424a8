#!/usr/bin/python3
"""What people looking at the monitor cost the stream: lumrake serve on the
simulated camera at full frame (2560x2160 Mono16), 100 frames/s, continuous,
into one PULL receiver that drains it on its own thread; for each kind of
viewer, BENCH_SECONDS (15) with BENCH_CLIENTS (20) clients each asking for
that image again and again, none waiting between requests.

    bench/monitor_load.py [LUMRAKE_BIN]

Per kind: frames lost during the interval (GET /statistics frames_lost),
frames received, and the viewers' answers (200, 503, other). Kinds:

    none           no viewer: what the machine loses on its own
    preview 4096   GET /monitor/preview.png?max=4096 (the full frame as PNG)
    image          GET /monitor/image (the full frame as TIFF)
    preview 512    GET /monitor/preview.png (the page's small preview)

Every wait has a deadline and the service is stopped at the end.
"""
import http.client
import json
import os
import pathlib
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
import zmq  # noqa: E402

from test_serve_support import Service  # noqa: E402

SECONDS = float(os.environ.get("BENCH_SECONDS", "15"))
CLIENTS = int(os.environ.get("BENCH_CLIENTS", "20"))
KINDS = [("none", None), ("preview 4096", "/monitor/preview.png?max=4096"), ("image", "/monitor/image"),
         ("preview 512", "/monitor/preview.png")]


def statistics(svc):
    status, text = svc.call("GET", "/statistics")
    assert status == 200, text
    return json.loads(text)


def drain(rx, stop, counter):
    poller = zmq.Poller()
    poller.register(rx, zmq.POLLIN)
    while not stop.is_set():
        if poller.poll(100):
            rx.recv_multipart()
            counter[0] += 1


def viewer(port, target, stop, answers, lock):
    conn = None
    while not stop.is_set():
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            conn.request("GET", target)
            resp = conn.getresponse()
            resp.read()
            status = resp.status
            if resp.getheader("Connection", "").lower() == "close":
                conn.close()
                conn = None
        except OSError:
            status = "error"
            if conn is not None:
                conn.close()
            conn = None
        with lock:
            answers[status] = answers.get(status, 0) + 1
    if conn is not None:
        conn.close()


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "lumrake")
    env = dict(os.environ, LUMRAKE_ATCORE="sim", TZ="UTC")
    svc = Service(binary, env, sim="width=2560,height=2160", args=["-camera-buffers", "8"])
    try:
        svc.configure([("PixelEncoding", "Mono16"), ("ExposureTime", 0.001), ("FrameRate", 100),
                       ("CycleMode", "Continuous"), ("FrameCount", 0)])
        rx = svc.receiver()
        stop_rx = threading.Event()
        received = [0]
        drainer = threading.Thread(target=drain, args=(rx, stop_rx, received))
        drainer.start()
        assert svc.call("POST", "/arm") == (200, "")
        time.sleep(3)  # the pools grow to their working size first
        print(f"{CLIENTS} clients each, {SECONDS:.0f} s, full frame at 100 frames/s ({os.path.basename(binary)})")
        print(f"{'viewers':<14}{'lost':>8}{'received':>10}  answers")
        for name, target in KINDS:
            before = statistics(svc)["frames_lost"]
            got = received[0]
            stop = threading.Event()
            answers, lock = {}, threading.Lock()
            clients = [threading.Thread(target=viewer, args=(svc.control, target, stop, answers, lock))
                       for _ in range(CLIENTS if target else 0)]
            for c in clients:
                c.start()
            time.sleep(SECONDS)
            stop.set()
            for c in clients:
                c.join(120)
            lost = statistics(svc)["frames_lost"] - before
            print(f"{name:<14}{lost:>8}{received[0] - got:>10}  {dict(sorted(answers.items(), key=str))}",
                  flush=True)
            time.sleep(2)  # let the last requests' work end before the next kind
        assert svc.call("POST", "/stop")[0] == 200
        stop_rx.set()
        drainer.join(30)
    finally:
        svc.close()


if __name__ == "__main__":
    main()
