#!/usr/bin/python3
"""What people looking at the monitor cost the stream: lumrake serve on the
simulated camera at full frame (2560x2160 Mono16), 100 frames/s, continuous,
into one PULL receiver that drains it in a process of its own; for each kind
of viewer, BENCH_SECONDS (15) with BENCH_CLIENTS (20) clients (threads of
another process) each asking for that image again and again, none waiting
between requests.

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
import multiprocessing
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


def drain(port, stop, counter):
    """The receiver, in its own process: the viewers' threads cannot starve it."""
    ctx = zmq.Context()
    rx = ctx.socket(zmq.PULL)
    rx.connect(f"tcp://127.0.0.1:{port}")
    poller = zmq.Poller()
    poller.register(rx, zmq.POLLIN)
    while not stop.is_set():
        if poller.poll(100):
            rx.recv_multipart()
            with counter.get_lock():
                counter.value += 1
    rx.close(linger=0)
    ctx.term()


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


def viewers(port, target, count, seconds, queue):
    """count viewers for seconds, in this process; puts their answers on queue."""
    stop = threading.Event()
    answers, lock = {}, threading.Lock()
    clients = [threading.Thread(target=viewer, args=(port, target, stop, answers, lock)) for _ in range(count)]
    for c in clients:
        c.start()
    time.sleep(seconds)
    stop.set()
    for c in clients:
        c.join(120)
    queue.put(answers)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else str(ROOT / "build" / "lumrake")
    env = dict(os.environ, LUMRAKE_ATCORE="sim", TZ="UTC")
    svc = Service(binary, env, sim="width=2560,height=2160", args=["-camera-buffers", "8"])
    try:
        svc.configure([("PixelEncoding", "Mono16"), ("ExposureTime", 0.001), ("FrameRate", 100),
                       ("CycleMode", "Continuous"), ("FrameCount", 0)])
        before_rx = svc.messages().count("receiver connected")
        stop_rx = multiprocessing.Event()
        received = multiprocessing.Value("q", 0)
        drainer = multiprocessing.Process(target=drain, args=(svc.data, stop_rx, received))
        drainer.start()
        svc.wait_log("receiver connected", count=before_rx + 1)
        assert svc.call("POST", "/arm") == (200, "")
        time.sleep(3)  # the pools grow to their working size first
        print(f"{CLIENTS} clients each, {SECONDS:.0f} s, full frame at 100 frames/s ({os.path.basename(binary)})")
        print(f"{'viewers':<14}{'lost':>8}{'received':>10}  answers")
        for name, target in KINDS:
            before = statistics(svc)["frames_lost"]
            got = received.value
            answers = {}
            if target:
                queue = multiprocessing.Queue()
                load = multiprocessing.Process(target=viewers, args=(svc.control, target, CLIENTS, SECONDS, queue))
                load.start()
                answers = queue.get(timeout=SECONDS + 180)
                load.join(30)
            else:
                time.sleep(SECONDS)
            lost = statistics(svc)["frames_lost"] - before
            print(f"{name:<14}{lost:>8}{received.value - got:>10}  {dict(sorted(answers.items(), key=str))}",
                  flush=True)
            time.sleep(2)  # let the last requests' work end before the next kind
        assert svc.call("POST", "/stop")[0] == 200
        stop_rx.set()
        drainer.join(30)
    finally:
        svc.close()


if __name__ == "__main__":
    main()
