"""GET /statistics and the loss log lines: frames lost at the camera are
counted exactly (as the gaps a receiver sees in the camera's frame numbers),
reported in the log, and the counters start afresh at every arm."""
import calendar
import json
import re
import time

import bitshuffle
import numpy as np
import pytest

from test_serve_support import TRIGGERED, camera_gaps, first_row_frame_number, recv, triggered_frames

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


def statistics_once_sent(svc, frames, timeout=20):
    """GET /statistics once it counts frames sent (or the last one after
    timeout): a receiver may hold a frame a moment before the loop counts
    its send as done."""
    deadline = time.monotonic() + timeout
    while (doc := statistics(svc))["frames_sent"] < frames and time.monotonic() < deadline:
        time.sleep(0.01)
    return doc


def frame_data(svc, rx):
    """The data of the next frame message; the acquisition must not end."""
    header, data = recv(rx)
    assert json.loads(header)["frame_number"] != 0, f"the acquisition ended: {svc.state()}"
    return data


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
    doc = statistics_once_sent(svc, 5)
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
    assert statistics_once_sent(svc, 2)["frames_sent"] == 2
    assert svc.call("POST", "/stop") == (200, "")


def test_slow_receiver_losses_are_counted_as_the_gaps_it_sees(service):
    width = 512
    # Half-MiB frames, a 1 MiB send queue and a receiver that holds one
    # message and takes ten a second: the loop soon waits in its sends, the
    # camera's two buffers fill and it drops frames.
    svc = service(sim=f"width={width},height=512", args=["-send-queue-mb", "1"])
    svc.configure([("CycleMode", "Continuous"), ("FrameCount", 0), ("ExposureTime", 0.001), ("FrameRate", 50)])
    rx = svc.receiver(hold_one=True)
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

    gaps = camera_gaps(numbers)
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


def camera_numbers(svc, rx, width, until):
    """The camera's frame numbers of the frames rx takes until until() is true,
    then of every frame left up to the end of the series."""
    numbers = []
    while True:
        header, data = recv(rx)
        h = json.loads(header)
        if h["frame_number"] == 0:
            return numbers
        meta = h["image_meta"]
        if meta["lz4_compression"]:
            data = bitshuffle.decompress_lz4(np.frombuffer(data, dtype=np.uint8), (meta["height"] * meta["width"],),
                                             np.dtype("<u2")).tobytes()
        numbers.append(first_row_frame_number(data, width, numbers[-1] + 1 if numbers else 1))
        until(numbers)


@pytest.mark.parametrize("lz4", [False, True], ids=["raw", "lz4"])
def test_stopped_runs_count_only_the_gaps_the_receiver_saw(service, lz4):
    """A receiver at half the camera's rate: the camera loses frames all the
    time, also while each run is being stopped (compressed: frames taken from
    the camera and still compressing when the stop comes are never sent);
    every stopped run counts exactly the gaps the receiver saw, in the
    statistics and the log."""
    width = 512
    svc = service(sim=f"width={width},height=512", args=["-send-queue-mb", "2"])
    svc.configure([("CycleMode", "Continuous"), ("FrameCount", 0), ("ExposureTime", 0.001), ("FrameRate", 200)],
                  lz4=lz4)
    rx = svc.receiver(hold_one=True)

    lost_in_all = 0
    for run, seconds in enumerate([0.3, 0.5, 0.7, 0.4, 0.9, 0.6]):
        assert svc.call("POST", "/arm") == (200, "")
        stop_at = time.monotonic() + seconds
        stopped = []

        def until(numbers):
            time.sleep(0.01)
            if not stopped and time.monotonic() >= stop_at:
                stopped.append(svc.call("POST", "/stop"))

        numbers = camera_numbers(svc, rx, width, until)
        if not stopped:
            stopped.append(svc.call("POST", "/stop"))
        assert stopped == [(200, "")]
        svc.wait_state("IDLE")
        doc = statistics(svc)
        assert (doc["frames_sent"], doc["frames_lost"]) == (len(numbers), camera_gaps(numbers)), (run, doc, numbers)
        (frames, lost, *_), = summaries(svc)[-1:]
        assert (int(frames), int(lost)) == (len(numbers), camera_gaps(numbers)), run
        lost_in_all += camera_gaps(numbers)
    assert lost_in_all > 0, "the camera lost no frame: the receiver kept up"


def test_a_receiver_pausing_within_the_budget_loses_nothing(service):
    """A receiver that stops reading for 200 ms once a second: the camera's
    buffers (64 MiB, over a second of frames) hold what it does not take
    meanwhile, and nothing is lost."""
    width = 512
    svc = service(sim=f"width={width},height=512", args=["-send-queue-mb", "64"])
    svc.configure([("CycleMode", "Continuous"), ("FrameCount", 0), ("ExposureTime", 0.001), ("FrameRate", 100)])
    rx = svc.receiver()
    assert svc.call("POST", "/arm") == (200, "")
    start = time.monotonic()
    stopped = []
    pauses = []

    def until(numbers):
        elapsed = time.monotonic() - start
        if len(pauses) < int(elapsed):
            pauses.append(elapsed)
            time.sleep(0.2)
        if not stopped and elapsed >= 3.5:
            stopped.append(svc.call("POST", "/stop"))

    numbers = camera_numbers(svc, rx, width, until)
    assert stopped == [(200, "")] and len(pauses) == 3
    doc = statistics(svc)
    assert camera_gaps(numbers) == 0 and numbers == list(range(1, len(numbers) + 1))
    assert (doc["frames_sent"], doc["frames_lost"]) == (len(numbers), 0), doc
    assert not [m for m in svc.messages() if m.startswith("frames lost at the camera")]
