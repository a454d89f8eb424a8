"""GET /statistics and the loss log lines: frames lost at the camera are
counted exactly (as the gaps a receiver sees in the camera's frame numbers),
reported in the log, and the counters start afresh at every arm."""
import calendar
import json
import re
import time

import numpy as np
import pytest
import zmq

from test_serve_support import BASE, P, TRIGGERED, recv, triggered_frames

KEYS = ["running", "frames_sent", "frames_lost", "bytes_sent", "started", "duration_s", "frames_per_second",
        "megabytes_per_second", "send_wait_s", "compression_ratio", "receivers"]
RFC3339_UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
SUMMARY = re.compile(r"^acquisition ended: (\d+) frames sent, (\w+) frames lost at the camera, (\d+) bytes in "
                     r"([\d.]+) s, ([\d.]+) frames/s(, compression ratio ([\d.]+))?$")


def statistics(svc):
    status, text, _ = svc.request("GET", "/statistics")
    assert status == 200, text
    doc = json.loads(text)
    assert list(doc) == KEYS
    assert isinstance(doc["running"], bool)
    for k in ["frames_sent", "frames_lost", "bytes_sent", "receivers"]:
        assert type(doc[k]) is int, (k, doc)
    for k in ["duration_s", "frames_per_second", "megabytes_per_second", "send_wait_s"]:
        assert type(doc[k]) in (int, float) and doc[k] >= 0, (k, doc)
    assert doc["started"] is None or RFC3339_UTC.match(doc["started"]), doc
    assert doc["compression_ratio"] is None or type(doc["compression_ratio"]) in (int, float), doc
    return doc


def frame_data(svc, rx):
    """The data of the next frame message; the acquisition must not end."""
    header, data = recv(rx)
    assert json.loads(header)["frame_number"] != 0, f"the acquisition ended: {svc.state()}"
    return data


def first_row_frame_number(data, width, at_least):
    """The camera's frame number n >= at_least whose first row data starts with."""
    row = np.frombuffer(data, dtype="<u2", count=width).astype(np.uint64)
    x = np.arange(width)
    for n in range(at_least, at_least + P):
        if np.array_equal(row, BASE[(x + 13 * n) % P]):
            return n
    raise AssertionError(f"frame matches no simulator frame from {at_least}")


def summaries(svc):
    return [m.groups() for m in map(SUMMARY.match, svc.messages()) if m]


def test_before_any_arm_and_methods(service):
    svc = service()
    doc = statistics(svc)
    assert doc == {"running": False, "frames_sent": 0, "frames_lost": 0, "bytes_sent": 0, "started": None,
                   "duration_s": 0, "frames_per_second": 0, "megabytes_per_second": 0, "send_wait_s": 0,
                   "compression_ratio": None, "receivers": 0}
    svc.receiver()
    assert statistics(svc)["receivers"] == 1
    # GET only, like /state.
    for method in ["POST", "PUT", "DELETE", "HEAD"]:
        assert svc.request(method, "/statistics")[0] == svc.request(method, "/state")[0] == 404, method


@pytest.mark.parametrize("lz4", [False, True])
def test_loss_free_run_counts_every_frame_and_the_next_arm_starts_afresh(service, lz4):
    svc = service()
    svc.configure(TRIGGERED + [("CycleMode", "Continuous")], lz4=lz4)
    rx = svc.receiver()
    before = time.time()
    assert svc.call("POST", "/arm") == (200, "")
    messages = triggered_frames(svc, rx, 5)
    # The receiver may hold the fifth frame a moment before the loop counts
    # its send as done.
    deadline = time.monotonic() + 20
    while (doc := statistics(svc))["frames_sent"] < 5 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert doc["running"] is True
    assert (doc["frames_sent"], doc["frames_lost"], doc["receivers"]) == (5, 0, 1)
    sent = sum(len(m[1]) for m in messages)
    assert doc["bytes_sent"] == sent
    if lz4:
        assert doc["compression_ratio"] == pytest.approx(5 * 64 * 32 * 2 / sent, rel=1e-9)
    else:
        assert doc["compression_ratio"] is None
    started = doc["started"]
    assert before - 1 <= calendar.timegm(time.strptime(started[:19], "%Y-%m-%dT%H:%M:%S")) <= time.time()

    assert svc.call("POST", "/stop") == (200, "")
    assert json.loads(recv(rx)[0])["frame_number"] == 0
    done = statistics(svc)
    assert done["running"] is False and done["frames_sent"] == 5 and done["started"] == started
    assert done["duration_s"] > 0
    assert done["frames_per_second"] == pytest.approx(5 / done["duration_s"], rel=1e-6)
    assert done["megabytes_per_second"] == pytest.approx(sent / 1e6 / done["duration_s"], rel=1e-6)
    time.sleep(0.05)
    assert statistics(svc)["duration_s"] == done["duration_s"], "the duration ends with the acquisition"
    (frames, lost, nbytes, _, _, _, ratio), = summaries(svc)
    assert (int(frames), lost, int(nbytes)) == (5, "0", sent)
    assert (ratio is not None) == lz4

    # The next arm resets the counters.
    assert svc.call("POST", "/arm") == (200, "")
    again = statistics(svc)
    assert (again["running"], again["frames_sent"], again["bytes_sent"]) == (True, 0, 0)
    assert again["started"] >= started
    triggered_frames(svc, rx, 2)
    assert statistics(svc)["frames_sent"] == 2
    assert svc.call("POST", "/stop") == (200, "")


def test_slow_receiver_losses_are_counted_as_the_gaps_it_sees(service):
    width = 512
    # Half-MiB frames, a 1 MiB send queue and a receiver that holds one
    # message and takes ten a second: the loop soon waits in its sends, the
    # camera's two buffers fill and it drops frames.
    svc = service(sim=f"width={width},height=512", args=["-send-queue-mb", "1"])
    svc.configure([("CycleMode", "Continuous"), ("FrameCount", 0), ("ExposureTime", 0.001), ("FrameRate", 50)])
    rx = svc._socket(zmq.PULL)
    rx.setsockopt(zmq.RCVHWM, 1)
    rx.setsockopt(zmq.RCVBUF, 65536)
    before = svc.messages().count("receiver connected")
    rx.connect(f"tcp://127.0.0.1:{svc.data}")
    svc.wait_log("receiver connected", count=before + 1)
    assert svc.call("POST", "/arm") == (200, "")

    numbers = []
    slow_until = time.monotonic() + 4
    while time.monotonic() < slow_until or statistics(svc)["frames_lost"] == 0:
        data = frame_data(svc, rx)
        numbers.append(first_row_frame_number(data, width, numbers[-1] + 1 if numbers else 1))
        time.sleep(0.1)
        assert time.monotonic() < slow_until + 60, "no frame lost with a slow receiver"
    # Then fast enough for the camera: the losses end, the backlog drains.
    fast_until = time.monotonic() + 2
    while time.monotonic() < fast_until:
        data = frame_data(svc, rx)
        numbers.append(first_row_frame_number(data, width, numbers[-1] + 1))
    assert svc.call("POST", "/stop") == (200, "")
    while True:
        header, data = recv(rx)
        if json.loads(header)["frame_number"] == 0:
            break
        numbers.append(first_row_frame_number(data, width, numbers[-1] + 1))

    gaps = numbers[0] - 1 + sum(b - a - 1 for a, b in zip(numbers, numbers[1:]))
    doc = statistics(svc)
    assert doc["frames_lost"] > 0
    assert doc["frames_lost"] == gaps, (doc, numbers)
    assert doc["frames_sent"] == len(numbers)
    assert doc["send_wait_s"] > 1, doc

    messages = svc.messages()
    started = [m for m in messages if m.startswith("frames lost at the camera (no free buffer): ")]
    assert len(started) == 1, started
    assert any(m.startswith("frames lost at the camera so far in this acquisition: ") for m in messages)
    (frames, lost, _, _, _, _, ratio), = summaries(svc)
    assert (int(frames), int(lost), ratio) == (len(numbers), gaps, None)
    assert svc.state()["state"] == "IDLE"
