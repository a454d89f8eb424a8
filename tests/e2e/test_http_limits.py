"""Hostile input at the control port: deep and huge bodies, numbers at the
edges of the double range, and clients that connect and never finish."""
import json
import select
import socket
import threading
import time

import pytest

from test_serve_support import recv

FAST = [("ExposureTime", 0.001), ("FrameRate", 200)]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads")


def raw_exchange(port, head, body=b"", timeout=10.0):
    """Sends head, then body from another thread, on a new connection; (reply
    head, seconds until it came). The server may answer and close before it
    has taken the body."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        start = time.monotonic()
        s.sendall(head)

        def send_body():
            try:
                s.sendall(body)
            except OSError:
                pass

        sender = threading.Thread(target=send_body)
        sender.start()
        reply = b""
        try:
            while b"\r\n\r\n" not in reply:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        except ConnectionResetError:
            pass
        seconds = time.monotonic() - start
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass  # the server may have reset the connection after its reply
        sender.join(timeout)
        return reply, seconds


@pytest.mark.parametrize("body", [
    b'{"receiver_config":{"a":' + b"[" * 25000 + b"]" * 25000 + b"}}",
    b'{"detector_config":[{"feature":"FrameRate","value":' + b"[" * (1 << 20) + b"}]}",
    b"[" * (1 << 20),
], ids=["25000 levels in receiver_config", "1 MiB deep feature value", "1 MiB of ["])
def test_nested_body_is_refused_and_the_server_keeps_serving(service, body):
    svc = service()
    status, text = svc.call("POST", "/configuration", body)
    assert status == 400, text
    assert text.startswith("could not parse body: nesting limit of 1000 levels exceeded at byte "), text
    assert svc.proc.poll() is None
    assert svc.state()["state"] == "IDLE"
    svc.configure([("FrameRate", 20)], receiver={"ok": [[[1]]]})


def test_numbers_keep_their_value_through_configuration_and_frames(service):
    svc = service()
    # Raw text: Python would write some of these differently.
    doc = ('{"detector_config":[{"feature":"CycleMode","value":"Fixed"},{"feature":"FrameCount","value":1},'
           '{"feature":"ExposureTime","value":0.001},{"feature":"FrameRate","value":200}],'
           '"receiver_config":{"sub":5e-324,"tiny":1e-310,"big":9007199254740993,"huge":18446744073709551616}}')
    assert svc.call("POST", "/configuration", doc) == (200, "")
    want = b'"receiver_config":{"big":9007199254740992,"huge":18446744073709552000,"sub":5e-324,"tiny":1e-310}'
    status, text = svc.call("GET", "/configuration")
    assert status == 200
    assert want.decode() in text
    rx = svc.receiver()
    assert svc.call("POST", "/arm") == (200, "")
    header, _ = recv(rx)
    assert want in header
    assert json.loads(header)["receiver_config"]["sub"] == 5e-324


def test_large_bodies_are_refused_at_once_with_memory_flat(service):
    svc = service()
    before = rss_kib(svc.proc.pid)
    # Declared 64 MiB, sent in full: the answer comes before the server reads it.
    big = b" " * (64 << 20)
    head = b"POST /configuration HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(big)
    reply, seconds = raw_exchange(svc.control, head, big)
    assert reply.startswith(b"HTTP/1.1 413 "), reply
    assert seconds < 5

    # Eight at once, declared only: all refused, none read.
    results = []

    def one():
        results.append(raw_exchange(svc.control, head)[0])

    clients = [threading.Thread(target=one) for _ in range(8)]
    for c in clients:
        c.start()
    for c in clients:
        c.join(30)
    assert len(results) == 8 and all(r.startswith(b"HTTP/1.1 413 ") for r in results), results

    # An appendix of 64 MiB gets the controller's answer without being read whole.
    head = b"PUT /user-image-appendix HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(big)
    reply, seconds = raw_exchange(svc.control, head, big)
    assert reply.startswith(b"HTTP/1.1 400 "), reply
    assert seconds < 5
    assert svc.call("GET", "/user-image-appendix") == (200, "")

    assert rss_kib(svc.proc.pid) - before < 32 * 1024
    assert svc.state()["state"] == "IDLE"


def read_response(s):
    """One whole HTTP response from s, headers and Content-Length body (the
    service may write them in separate segments)."""
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = s.recv(4096)
        assert chunk, f"connection closed after {reply!r}"
        reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                   if line.lower().startswith(b"content-length:")), 0)
    while len(body) < length:
        chunk = s.recv(4096)
        assert chunk, f"connection closed after {reply!r}"
        body += chunk
    return head + b"\r\n\r\n" + body


def closed_by_peer(s):
    """Whether the other end has closed s (nothing unread before its end)."""
    readable, _, _ = select.select([s], [], [], 0)
    return bool(readable) and s.recv(1, socket.MSG_PEEK) == b""


def test_idle_and_slow_clients_do_not_hold_up_the_control_port_or_the_stream(service):
    svc = service(args=["-http-request-timeout", "3"])
    svc.configure(FAST + [("CycleMode", "Continuous"), ("FrameCount", 0)])
    rx = svc.receiver()
    assert svc.call("POST", "/arm") == (200, "")
    recv(rx)

    idle = []
    for _ in range(500):
        s = socket.create_connection(("127.0.0.1", svc.control), timeout=10)
        s.sendall(b"GET /state HTTP/1.1\r\nHost: x\r\n\r\n")
        idle.append(s)
    for s in idle:
        assert read_response(s).startswith(b"HTTP/1.1 200 ")
    slow = [socket.create_connection(("127.0.0.1", svc.control), timeout=10) for _ in range(50)]
    stop = threading.Event()

    def trickle():
        request = b"GET /state HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"x" * 100
        for i in range(len(request)):
            if stop.is_set():
                return
            for s in slow:
                try:
                    s.send(request[i:i + 1])
                except OSError:
                    pass
            stop.wait(1.0)

    feeder = threading.Thread(target=trickle)
    feeder.start()
    try:
        print(f"with 500 idle and 50 slow connections: {threads(svc.proc.pid)} threads, "
              f"{rss_kib(svc.proc.pid)} KiB resident")
        latencies = []
        frames = 0
        for _ in range(40):
            start = time.monotonic()
            state = svc.state()
            latencies.append(time.monotonic() - start)
            assert state["state"] == "RUNNING", state
            while rx.poll(0):
                rx.recv_multipart()
                frames += 1
            time.sleep(0.05)
        latencies.sort()
        # Within 100 ms, with room for a machine busy with other work: the
        # median must meet it outright, the slowest within a generous margin
        # (a connection attempt the kernel had to repeat costs a second).
        assert latencies[len(latencies) // 2] < 0.1, latencies
        assert latencies[-1] < 2.5, latencies
        assert frames > 100

        # The slow ones are cut off at the request time-out; of the idle ones
        # (all from one address, above its share of the cap) those idle
        # longest were closed to make room, no more than room needed, and
        # the others answer.
        deadline = time.monotonic() + 15
        for s in slow:
            s.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                reply = s.recv(4096)
            except ConnectionResetError:
                continue  # closed after its 408 while the trickle went on
            assert reply == b"" or reply.startswith(b"HTTP/1.1 408 "), reply
        # Idle longest: since its last answer, and answers need not come in
        # the order the requests were sent, so not necessarily the oldest.
        share = 1000 // 4
        most_closed = len(idle) + len(slow) + 40 - share
        still_open = [s for s in idle if not closed_by_peer(s)]
        assert len(still_open) >= len(idle) - most_closed, len(still_open)
        for s in still_open[-5:]:
            s.sendall(b"GET /state HTTP/1.1\r\nHost: x\r\n\r\n")
            assert read_response(s).startswith(b"HTTP/1.1 200 ")
    finally:
        stop.set()
        feeder.join()
        for s in idle + slow:
            s.close()
    assert svc.call("POST", "/stop") == (200, "")


@pytest.mark.parametrize("flag,value", [
    ("-http-max-connections", "0"),
    ("-http-request-timeout", "-1"),
    ("-http-idle-timeout", "1000001"),
])
def test_out_of_range_http_limits_stop_serve_with_a_clear_error(service, flag, value):
    svc = service(args=[flag, value], wait=False)
    status, out = svc.finish()
    assert status == 1
    assert f"invalid {flag} {value}: must be 1 to 1000000" in out + svc.log()
