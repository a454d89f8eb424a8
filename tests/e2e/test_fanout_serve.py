"""`serve -receivers N -receiver-block B` end to end: the frames dealt among N
data ports by frame number, frame n to receiver ((n - 1) div B) mod N, every
message without a frame to all of them, each receiver's place in its start
and end messages, the meta port once, /statistics per receiver, and arm and
failure naming the data port without a receiver; on the simulated camera."""
import json
import socket
import time

import pytest
import zmq

from serve_driver import free_port
from test_serve_support import TRIGGERED, camera_frame_number, keys, recv, trigger
from test_series_messages import END_KEYS, FRAME_KEYS, START_KEYS, TODAYS_END, pixels

START_PLACE = ["receiver_index", "receivers", "receiver_block"]
END_PLACE = ["receiver_index", "receiver_frames_sent"]


def receiver_of(n, receivers, block):
    return ((n - 1) // block) % receivers


def fanout_ports(receivers):
    """(control, data, meta): data and the receivers - 1 ports after it free,
    the other two apart from them."""
    for _ in range(200):
        data = free_port()
        try:
            held = []
            for port in range(data + 1, data + receivers):
                s = socket.socket()
                held.append(s)
                s.bind(("0.0.0.0", port))
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
        others = []
        while len(others) < 2:
            port = free_port()
            if not data <= port < data + receivers:
                others.append(port)
        return others[0], data, others[1]
    raise AssertionError(f"no {receivers} consecutive free ports")


def start(service, receivers, block=1, args=()):
    return service(ports=fanout_ports(receivers),
                   args=["-receivers", str(receivers), "-receiver-block", str(block), *args])


def statistics(svc):
    status, text, _ = svc.request("GET", "/statistics")
    assert status == 200, text
    return json.loads(text)


def connect(svc, ports):
    """PULL sockets on the data ports at these indices, once the service counts them."""
    socks = []
    for i in ports:
        s = svc.socket(zmq.PULL)
        s.connect(f"tcp://127.0.0.1:{svc.data + i}")
        socks.append(s)
    deadline = time.monotonic() + 20
    while statistics(svc)["receivers"] != len(ports):
        assert time.monotonic() < deadline, f"receivers never counted: {statistics(svc)}\n{svc.log()}"
        time.sleep(0.02)
    return socks


def is_heartbeat(header):
    return json.loads(header).get("type") == "heartbeat"


def until_end(sock, timeout=30.0):
    """The messages of sock up to and including the next end-of-series
    message, heartbeats left out."""
    out = []
    while True:
        header, data = recv(sock, timeout)
        if is_heartbeat(header):
            continue
        out.append((header, data))
        h = json.loads(header)
        if h.get("type") != "start" and h["frame_number"] == 0:
            return out


def nothing_more(sock):
    while sock.poll(200):
        header, _ = sock.recv_multipart()
        if not is_heartbeat(header):
            return False
    return True


def wait_frames(svc, count, timeout=20.0):
    deadline = time.monotonic() + timeout
    while statistics(svc)["frames_sent"] < count:
        assert time.monotonic() < deadline, f"fewer than {count} frames: {statistics(svc)}"
        time.sleep(0.01)


MODES = {
    "fixed": dict(features=[("CycleMode", "Fixed"), ("FrameCount", 11)], stop=False),
    "continuous, stopped": dict(features=[("CycleMode", "Continuous"), ("FrameCount", 0)], stop=True),
}


@pytest.mark.parametrize("lz4", [False, True], ids=["raw", "lz4"])
@pytest.mark.parametrize("mode", MODES.keys())
@pytest.mark.parametrize("block", [1, 4])
@pytest.mark.parametrize("receivers", [1, 2, 3])
def test_each_receiver_gets_its_frames_and_its_end(service, receivers, block, mode, lz4):
    m = MODES[mode]
    svc = start(service, receivers, block, ["-series-messages"])
    socks = connect(svc, range(receivers))
    features = [("ExposureTime", 0.0001), ("FrameRate", 200), ("PixelEncoding", "Mono32" if lz4 else "Mono16")] + m["features"]
    svc.configure(features, lz4=lz4)
    assert svc.call("POST", "/arm") == (200, "")
    if m["stop"]:
        wait_frames(svc, 11)
        assert svc.call("POST", "/stop") == (200, "")
    got = [until_end(s) for s in socks]
    svc.wait_state("IDLE")
    doc = statistics(svc)

    numbers = []
    series_id = None
    for i, messages in enumerate(got):
        (start_header, _), frames, (end_header, end_data) = messages[0], messages[1:-1], messages[-1]
        start_msg, end = json.loads(start_header), json.loads(end_header)
        place = START_PLACE if receivers > 1 else []
        assert keys(start_header) == START_KEYS + place, start_header
        assert keys(end_header) == END_KEYS + (END_PLACE if receivers > 1 else []), end_header
        if receivers > 1:
            assert [start_msg[k] for k in START_PLACE] == [i, receivers, block]
            assert [end[k] for k in END_PLACE] == [i, len(frames)]
        series_id = series_id or start_msg["series_id"]
        assert start_msg["series_id"] == end["series_id"] == series_id, "one series for all"
        assert (end["frames_sent"], end["frames_lost"]) == (doc["frames_sent"], doc["frames_lost"])
        mine = [json.loads(h)["frame_number"] for h, _ in frames]
        assert all(receiver_of(n, receivers, block) == i for n in mine), (i, mine)
        assert mine == sorted(mine)
        camera_n = 0
        for header, data in frames:
            assert keys(header) == FRAME_KEYS + ["series_id"]
            camera_n = camera_frame_number(pixels(header, data), camera_n + 1)
        numbers += mine
        assert nothing_more(socks[i]), f"receiver {i} got more than one end"

    # Together they got every frame sent, each once.
    assert len(numbers) == len(set(numbers)) == doc["frames_sent"]
    if doc["frames_lost"] == 0:
        assert sorted(numbers) == list(range(1, doc["frames_sent"] + 1))
    if mode == "fixed":
        assert doc["frames_sent"] == 11

    if receivers == 1:
        assert "receiver_stats" not in doc and doc["receivers"] == 1
    else:
        stats = doc["receiver_stats"]
        assert [(r["index"], r["port"], r["connected"]) for r in stats] == \
            [(i, svc.data + i, True) for i in range(receivers)]
        assert [r["frames_sent"] for r in stats] == [len(messages) - 2 for messages in got]
        assert sum(r["frames_sent"] for r in stats) == doc["frames_sent"]
        assert sum(r["bytes_sent"] for r in stats) == doc["bytes_sent"]
        assert list(doc)[-2:] == ["series_id", "series_unique_id"]


@pytest.mark.parametrize("receivers,block", [(2, 1), (3, 2)])
def test_without_series_messages_only_the_dealing_changes(service, receivers, block):
    svc = start(service, receivers, block)
    socks = connect(svc, range(receivers))
    svc.configure(TRIGGERED + [("CycleMode", "Fixed"), ("FrameCount", 7)])
    assert svc.call("POST", "/arm") == (200, "")
    for n in range(1, 8):
        trigger(svc)
        header, _ = recv(socks[receiver_of(n, receivers, block)])
        assert header.startswith(b'{"frame_number":%d,"image_meta":{' % n)
        assert keys(header) == FRAME_KEYS
    for s in socks:
        assert recv(s) == [TODAYS_END, b""]
        assert nothing_more(s)
    svc.wait_state("IDLE")


def test_heartbeats_go_to_all_and_the_meta_port_has_each_message_once(service):
    svc = start(service, 2, 1, ["-series-messages", "-heartbeat", "-heartbeat-interval", "0"])
    socks = connect(svc, range(2))
    sub = svc.subscriber()
    # Heartbeats reach every receiver, and the subscriber once its
    # subscription has taken effect.
    for s in socks + [sub]:
        header, data = recv(s)
        while not is_heartbeat(header):
            header, data = recv(s)
        assert data == b""
    svc.configure(TRIGGERED + [("CycleMode", "Fixed"), ("FrameCount", 4)])
    assert svc.call("POST", "/arm") == (200, "")
    for _ in range(4):
        trigger(svc)
    got = [until_end(s) for s in socks]
    published = until_end(sub)
    svc.wait_state("IDLE")
    # Start and end as receiver 0 got them, every frame once, in order.
    frames = sorted(got[0][1:-1] + got[1][1:-1], key=lambda m: json.loads(m[0])["frame_number"])
    assert [h for h, _ in published] == [got[0][0][0]] + [h for h, _ in frames] + [got[0][-1][0]]
    assert [d for _, d in published] == [b""] * len(published)


def test_arm_names_the_data_port_without_a_receiver(service):
    svc = start(service, 3)
    assert svc.call("POST", "/arm") == (
        500, f"could not arm: no receiver on data ports {svc.data}, {svc.data + 1}, {svc.data + 2} "
             "(0 of 3 data ports have one)\n")
    connect(svc, [0, 2])
    assert svc.call("POST", "/arm") == (
        500, f"could not arm: no receiver on data port {svc.data + 1} (2 of 3 data ports have one)\n")
    assert svc.state()["state"] == "IDLE"


def test_a_receiver_leaving_mid_series_is_an_error_naming_its_port(service):
    svc = start(service, 2)
    socks = connect(svc, range(2))
    svc.configure([("ExposureTime", 0.0001), ("CycleMode", "Continuous"), ("FrameCount", 0), ("FrameRate", 100)])
    assert svc.call("POST", "/arm") == (200, "")
    wait_frames(svc, 6)
    socks[1].close(linger=0)
    doc = svc.wait_state("ERROR", timeout=20)
    assert doc["error"].endswith(f"no receiver on data port {svc.data + 1} (1 of 2 data ports have one)"), doc
    svc.wait_log(f"receiver disconnected from data port {svc.data + 1}")
    assert svc.call("POST", "/reset") == (200, "")


@pytest.mark.parametrize("args,reason", [
    (["-receivers", "65"], "invalid -receivers 65: must be 1 to 64"),
    (["-receivers", "2", "-receiver-block", "0"], "invalid -receiver-block 0: must be at least 1"),
    (["-receivers", "3", "-data-port", "65534"],
     "data ports 65534 to 65536 (-data-port 65534, -receivers 3) do not fit under 65536"),
])
def test_fanout_that_cannot_work_ends_serve_at_start(service, args, reason):
    svc = service(args=args, wait=False)
    status, out = svc.finish()
    assert (status, out) == (1, f"error: {reason}\n"), svc.log()


def test_meta_port_among_the_data_ports_is_named(service):
    control, data, _ = fanout_ports(3)
    svc = service(ports=(control, data, data + 2), args=["-receivers", "3"], wait=False)
    status, out = svc.finish()
    want = f"data ports {data} to {data + 2} (-data-port {data}, -receivers 3) include the meta port {data + 2} " \
           "(-meta-port)"
    assert (status, out) == (1, f"error: {want}\n"), svc.log()


def test_start_line_names_the_data_ports(service):
    svc = start(service, 3, 4)
    assert f"serving control port {svc.control} and data ports {svc.data} to {svc.data + 2} and meta port " \
           f"{svc.meta} (3 receivers, frames dealt in blocks of 4)" in svc.messages(), svc.log()
