"""One receiver on the data port: while it has its receiver, a further peer
is refused in its ZeroMQ handshake, takes nothing and leaves the running
series alone; -data-allow refuses peers from elsewhere the same way; a
receiver whose host died loses its place to ZeroMQ's heartbeats."""
import json
import re
import socket
import time

import zmq

from test_serve_support import ARM_REFUSAL, TRIGGERED, recv, trigger, triggered_frames

END_OF_SERIES = b'{"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}}'
BUSY = "a receiver is connected already"
NOT_ALLOWED = "the address is not allowed (-data-allow)"


def fixed(frames):
    return TRIGGERED + [("CycleMode", "Fixed"), ("FrameCount", frames)]


def refusals(svc, reason, address="127.0.0.1"):
    """The log's refusal lines for address: (first lines, [counts of the later ones])."""
    first = f"data port {svc.data} refused a connection from {address}: {reason}"
    later = re.compile(rf"data port {svc.data} refused (\d+) more connections? from {re.escape(address)} "
                       rf"since the last line: {re.escape(reason)}")
    messages = svc.messages()
    return messages.count(first), [int(m.group(1)) for m in map(later.fullmatch, messages) if m]


def wait_until(what, condition, svc, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"{what} not seen within {timeout}s:\n{svc.log()}"
        time.sleep(0.02)


def intruder(svc):
    """A second PULL socket connecting to the data port."""
    s = svc._socket(zmq.PULL)
    s.connect(f"tcp://127.0.0.1:{svc.data}")
    return s


def numbers(messages):
    return [json.loads(header)["frame_number"] for header, _ in messages]


def test_a_second_receiver_during_a_series_gets_nothing_and_the_series_ends_normally(service):
    svc = service()
    svc.configure(fixed(20))
    first = svc.receiver()
    assert svc.call("POST", "/arm") == (200, "")
    got = triggered_frames(svc, first, 5)

    second = intruder(svc)
    wait_until("the second receiver's refusal", lambda: refusals(svc, BUSY)[0] == 1, svc)
    assert svc.state()["state"] == "RUNNING"

    # Had the second become a peer, the PUSH socket would have shared the
    # frames out: the first gets every one of them, in order.
    got += triggered_frames(svc, first, 15)
    assert numbers(got) == list(range(1, 21))
    assert recv(first) == [END_OF_SERIES, b""]
    done = svc.wait_state("IDLE")
    assert "error" not in done, done
    assert second.poll(0) == 0, "the refused receiver got a message"
    statistics = json.loads(svc.call("GET", "/statistics")[1])
    assert (statistics["frames_sent"], statistics["receivers"]) == (20, 1), statistics
    messages = svc.messages()
    assert messages.count("receiver connected") == 1
    assert "receiver disconneced" not in messages
    assert not any("-> ERROR" in m for m in messages), svc.log()


def test_a_peer_that_keeps_trying_is_told_of_once_per_address_every_few_seconds(service):
    # A refused ZeroMQ 4.3 peer gives up after a try or two; others (and
    # port scanners) try again and again. This one tries every 100 ms, each
    # time with a new socket, until it has been refused 30 times.
    svc = service()
    svc.receiver()
    ctx = zmq.Context()
    refused = 0
    started = time.monotonic()
    try:
        while refused < 30:
            s = ctx.socket(zmq.PULL)
            monitor = s.get_monitor_socket(zmq.EVENT_HANDSHAKE_FAILED_AUTH)
            s.connect(f"tcp://127.0.0.1:{svc.data}")
            assert monitor.poll(20000), "no refusal within 20 s"
            monitor.recv_multipart()
            refused += 1
            s.disable_monitor()
            monitor.close(linger=0)
            s.close(linger=0)
            time.sleep(0.1)  # the pace of the retries under test, not a wait for a condition
    finally:
        ctx.term()
    tried_for = time.monotonic() - started
    # The refusals after the first line are told together once its window
    # (5 s) has passed.
    wait_until("the count of the later refusals", lambda: sum(refusals(svc, BUSY)[1]) + 1 >= refused, svc)
    first, later = refusals(svc, BUSY)
    assert first == 1
    assert 1 + sum(later) == refused, (first, later)
    assert len(later) <= tried_for / 5 + 1, (later, tried_for)


def test_after_the_first_leaves_a_new_receiver_gets_in_and_takes_a_series(service):
    svc = service()
    svc.configure(fixed(3))
    first = svc.receiver()
    second = intruder(svc)
    wait_until("the second receiver's refusal", lambda: refusals(svc, BUSY)[0] == 1, svc)
    second.close(linger=0)
    first.close(linger=0)
    svc.wait_log("receiver disconneced")

    new = svc.receiver()
    assert svc.call("POST", "/arm") == (200, "")
    assert numbers(triggered_frames(svc, new, 3)) == [1, 2, 3]
    assert recv(new) == [END_OF_SERIES, b""]
    done = svc.wait_state("IDLE")
    assert "error" not in done, done


def test_data_allow_refuses_peers_from_elsewhere(service):
    svc = service(args=["-data-allow", "192.0.2.1"])
    assert f"data port {svc.data} lets in receivers from 192.0.2.1 only" in svc.messages()
    intruder(svc)
    wait_until("the refusal of 127.0.0.1", lambda: refusals(svc, NOT_ALLOWED)[0] == 1, svc)
    assert svc.call("POST", "/arm") == (500, ARM_REFUSAL.format(0) + "\n")
    assert "receiver connected" not in svc.messages()

    # An allowed network lets the same receiver in.
    allowed = service(args=["-data-allow", "10.0.0.0/8, 127.0.0.0/8,::1"])
    assert f"data port {allowed.data} lets in receivers from 10.0.0.0/8, 127.0.0.0/8, ::1 only" in allowed.messages()
    allowed.configure(fixed(1))
    rx = allowed.receiver()
    assert allowed.call("POST", "/arm") == (200, "")
    trigger(allowed)
    assert numbers([recv(rx)]) == [1]
    assert recv(rx) == [END_OF_SERIES, b""]


def test_a_bad_data_allow_ends_start_up_naming_the_item(service):
    svc = service(args=["-data-allow", "127.0.0.1,10.0.0.0/33"], wait=False)
    status, out = svc.finish()
    want = 'error: invalid -data-allow "127.0.0.1,10.0.0.0/33": "10.0.0.0/33": the prefix length must be 0 to 32'
    assert (status, out) == (1, want + "\n"), svc.log()
    assert svc.messages()[-1] == want


def silent_receiver(port):
    """A ZeroMQ PULL peer that completes its handshake and then says and
    reads nothing more, as one whose host died does."""
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(b"\xff" + bytes(8) + b"\x7f" + b"\x03\x01" + b"NULL".ljust(20, b"\0") + bytes(32))
    greeting = b""
    while len(greeting) < 64:
        chunk = s.recv(64 - len(greeting))
        assert chunk, "the service closed the connection in the greeting"
        greeting += chunk
    ready = b"\x05READY" + b"\x0bSocket-Type" + (4).to_bytes(4, "big") + b"PULL"
    s.sendall(bytes([0x04, len(ready)]) + ready)
    return s


def test_a_receiver_whose_host_died_loses_its_place(service):
    svc = service()
    dead = silent_receiver(svc.data)
    try:
        svc.wait_log("receiver connected")
        assert json.loads(svc.call("GET", "/statistics")[1])["receivers"] == 1
        # ZeroMQ's heartbeats find it gone (1 s between them, 5 s to answer).
        svc.wait_log("receiver disconneced", timeout=30)
        svc.configure(fixed(1))
        rx = svc.receiver()
        assert svc.call("POST", "/arm") == (200, "")
        trigger(svc)
        assert numbers([recv(rx)]) == [1]
    finally:
        dead.close()
