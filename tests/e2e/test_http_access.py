"""Who can reach the control port, and what they can cost it: a flood of
silent connections, requests a web page on another site makes a browser
send, and many large bodies at once."""
import http.client
import resource
import socket
import threading
import time

import pytest

from test_serve_support import SANITIZER, SLOWDOWN


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field}")


def raw_request(port, method, path, headers=(), body=b"", timeout=10.0):
    """(status, body text) of one request with exactly these headers (Host
    among them when wanted), on a new connection."""
    head = f"{method} {path} HTTP/1.1\r\nConnection: close\r\nContent-Length: {len(body)}\r\n"
    head += "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=timeout * SLOWDOWN) as s:
        s.sendall(head.encode() + body)
        reply = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            reply += chunk
    head, _, text = reply.partition(b"\r\n\r\n")
    return int(head.split()[1]), text.decode()


def test_silent_connections_cannot_lock_out_the_control_port(service):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 1500:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))
    svc = service()
    silent = []
    try:
        # As many as the cap allows, and more: none sends a byte.
        for _ in range(1100):
            silent.append(socket.create_connection(("127.0.0.1", svc.control), timeout=10))
        for method, path in [("POST", "/stop"), ("GET", "/state"), ("POST", "/stop")]:
            status, text = raw_request(svc.control, method, path, [("Host", "x")])
            assert status == 200, (method, path, text)
        # The flood pushed out its own oldest connections.
        silent[0].settimeout(10 * SLOWDOWN)
        assert silent[0].recv(1) == b""
        assert svc.proc.poll() is None
    finally:
        for s in silent:
            s.close()


@pytest.mark.parametrize("args,method,path,headers,want", [
    # Without -allowed-hosts: Origin is checked on changes, Host never.
    ([], "POST", "/configuration", [("Host", "{own}"), ("Origin", "http://evil.example"),
                                    ("Content-Type", "text/plain")],
     (403, '403 Forbidden: cross-origin request from "http://evil.example"\n')),
    ([], "POST", "/stop", [("Host", "{own}"), ("Origin", "null")],
     (403, '403 Forbidden: cross-origin request from "null"\n')),
    ([], "POST", "/stop", [("Host", "{own}"), ("Origin", "http://{own}")], (200, "")),
    ([], "POST", "/stop", [("Host", "{own}")], (200, "")),
    ([], "GET", "/user-image-appendix", [("Host", "evil.example"), ("Origin", "http://evil.example")], (200, "")),
    # With it: Host must be the service's own address or a listed name.
    (["-allowed-hosts", "cam1.example"], "GET", "/user-image-appendix", [("Host", "evil.example")],
     (421, '421 Misdirected Request: host "evil.example" is not served here\n')),
    (["-allowed-hosts", "cam1.example"], "POST", "/stop", [("Host", "evil.example:{port}")],
     (421, '421 Misdirected Request: host "evil.example:{port}" is not served here\n')),
    (["-allowed-hosts", "cam1.example"], "GET", "/user-image-appendix", [("Host", "cam1.example:{port}")], (200, "")),
    (["-allowed-hosts", "cam1.example"], "POST", "/stop", [("Host", "{own}"), ("Origin", "http://{own}")],
     (200, "")),
], ids=["foreign origin text/plain", "opaque origin", "own origin", "no origin (curl)", "reads not checked",
        "unlisted host", "unlisted host with port", "listed name", "own address"])
def test_cross_site_requests_are_refused(service, args, method, path, headers, want):
    svc = service(args=args)
    own = f"127.0.0.1:{svc.control}"
    fill = lambda text: text.replace("{own}", own).replace("{port}", str(svc.control))
    headers = [(k, fill(v)) for k, v in headers]
    body = b'{"receiver_config":{"pwned":true}}' if path == "/configuration" else b""
    assert raw_request(svc.control, method, path, headers, body) == (want[0], fill(want[1]))
    if want[0] != 200:
        assert any(m.endswith(fill(want[1]).strip()) for m in svc.messages()), svc.messages()[-5:]
    assert svc.state()["state"] == "IDLE"
    assert '"pwned"' not in svc.call("GET", "/configuration")[1]


def test_parallel_large_bodies_stay_in_memory_bounds(service):
    """100 clients each POST a 4 MiB configuration at once: one expands to
    millions of JSON values, the other to a receiver_config too large for a
    frame header. Both are refused with 413; the resident memory stays under
    1 GiB at its peak and comes back to within 10% of where it was."""
    svc = service()
    pid = svc.proc.pid
    size = 4 << 20
    prefix, suffix = b'{"receiver_config":{"a":[', b"[]]}}"
    many_values = prefix + b"[]," * ((size - len(prefix) - len(suffix)) // 3) + suffix
    long_text = b'{"receiver_config":{"a":"' + b"x" * (size - 32) + b'"}}'
    # The start: a service that has served 100 clients at once (their threads
    # and the allocator's arenas exist) and one body of each kind.
    mid = b'{"receiver_config":{"a":"' + b"x" * (200 << 10) + b'"}}'
    warm = [threading.Thread(target=svc.call, args=("POST", "/configuration", mid)) for _ in range(100)]
    for t in warm:
        t.start()
    for t in warm:
        t.join(60)
    for body in (many_values, long_text):
        assert svc.call("POST", "/configuration", body)[0] == 413
    before = status_kib(pid, "VmRSS")

    results = []
    lock = threading.Lock()
    start = threading.Barrier(100)

    def one(i):
        body = many_values if i % 2 else long_text
        conn = http.client.HTTPConnection("127.0.0.1", svc.control, timeout=120 * SLOWDOWN)
        try:
            start.wait()
            conn.request("POST", "/configuration", body)
            resp = conn.getresponse()
            answer = (resp.status, resp.read().decode())
        finally:
            conn.close()
        with lock:
            results.append(answer)

    clients = [threading.Thread(target=one, args=(i,)) for i in range(100)]
    for c in clients:
        c.start()
    for c in clients:
        c.join(300)
    peak = status_kib(pid, "VmHWM")
    statuses = sorted({r[0] for r in results})
    texts = sorted({r[1] for r in results})
    assert len(results) == 100 and statuses == [413], texts
    assert texts == [
        f"413 Request Entity Too Large: receiver_config is {size - 24} bytes of JSON, more than 1048576\n",
        "413 Request Entity Too Large: the configuration holds more than 100000 JSON values\n",
    ]
    deadline = time.monotonic() + 10
    after = status_kib(pid, "VmRSS")
    while after > before * 1.1 and time.monotonic() < deadline:
        time.sleep(0.2)
        after = status_kib(pid, "VmRSS")
    print(f"100 parallel 4 MiB bodies: resident {before} KiB before, peak {peak} KiB, {after} KiB after")
    if SANITIZER != "thread":  # its shadow memory grows with every byte the bodies take
        assert peak < 1 << 20
    assert after <= before * 1.1
    assert svc.state()["state"] == "IDLE"
