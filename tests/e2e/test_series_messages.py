"""`serve -series-messages` end to end: every acquisition framed by a start
message and an end message with the service's counts, frames that name their
series, the frames' own camera times from the metadata, and the two
detectors of frames lost at the camera (the buffer-overflow event and the
gaps between time stamps), on the simulated camera."""
import json
import time
import uuid

import bitshuffle
import numpy as np
import pytest

from test_serve_support import (HEIGHT, TRIGGERED, WIDTH, camera_frame_number, camera_gaps, first_row_frame_number,
                                keys, ordered, recv, trigger)

SERIES = ["-series-messages"]
START_KEYS = ["type", "series_id", "series_unique_id", "frame_count", "image_meta", "detector_config",
              "receiver_config"]
FRAME_KEYS = ["frame_number", "image_meta", "receiver_config", "detector_config"]
END_KEYS = FRAME_KEYS + ["series_id", "frames_sent", "frames_lost"]
TODAYS_END = b'{"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}}'
DISAGREEMENT = "frames lost at the camera before the last frame taken: "
TIMESTAMPS = [("MetadataEnable", True), ("MetadataTimestamp", True)]
DTYPES = {"Mono16": np.dtype("<u2"), "Mono32": np.dtype("<u4")}


def is_end(header):
    h = json.loads(header)
    return "type" not in h and h["frame_number"] == 0


def until_end(sock, timeout=30.0):
    """The messages of sock up to and including the next end-of-series message."""
    out = []
    while True:
        out.append(recv(sock, timeout))
        if is_end(out[-1][0]):
            return out


def statistics(svc):
    status, text, _ = svc.request("GET", "/statistics")
    assert status == 200, text
    return json.loads(text)


def camera_lost(svc):
    """Frames the simulated camera has lost in this acquisition, as it reads
    them itself (whatever the service counts)."""
    status, text, _ = svc.request("GET", "/configuration")
    assert status == 200, text
    return json.loads(text)["detector_config"]["BufferOverflowEvent"]


def subscribed(svc, rx):
    """A meta-port subscriber whose subscription has taken effect: runs
    one-frame triggered series until it receives one, drained to its end."""
    sub = svc.subscriber()
    svc.configure(TRIGGERED + [("CycleMode", "Fixed"), ("FrameCount", 1)])
    deadline = time.monotonic() + 30
    while True:
        assert svc.call("POST", "/arm") == (200, "")
        recv(rx)  # the start message
        trigger(svc)
        until_end(rx)
        svc.wait_state("IDLE")
        if sub.poll(1000):
            until_end(sub)
            return sub
        assert time.monotonic() < deadline, "the subscription never took effect"


def pixels(header, data):
    h = json.loads(header)
    dtype = DTYPES[h["detector_config"]["PixelEncoding"]]
    meta = h["image_meta"]
    shape = (meta["height"], meta["width"])
    if meta["lz4_compression"]:
        return bitshuffle.decompress_lz4(np.frombuffer(data, np.uint8), shape, dtype)
    assert len(data) == shape[0] * shape[1] * dtype.itemsize, "a frame is exactly its rows"
    return np.frombuffer(data, dtype).reshape(shape)


CASES = {
    "fixed": dict(features=[("CycleMode", "Fixed"), ("FrameCount", 4)], lz4=False, encoding="Mono16",
                  element_size=2, frames=4, frame_count=4, stop=False),
    "continuous, stopped": dict(features=[("CycleMode", "Continuous"), ("FrameCount", 0)], lz4=False,
                                encoding="Mono16", element_size=2, frames=3, frame_count=0, stop=True),
    "compressed": dict(features=[("CycleMode", "Fixed"), ("FrameCount", 3), ("PixelEncoding", "Mono32")], lz4=True,
                       encoding="Mono32", element_size=4, frames=3, frame_count=3, stop=False),
}


@pytest.mark.parametrize("case", CASES.keys())
def test_start_frames_and_end_name_their_series(service, case):
    c = CASES[case]
    svc = service(args=SERIES)
    rx = svc.receiver()
    sub = subscribed(svc, rx)
    svc.configure(TRIGGERED + c["features"], lz4=c["lz4"], receiver={"run": 7})
    assert svc.call("PUT", "/user-image-appendix", "note <1>") == (200, "")
    assert svc.call("POST", "/arm") == (200, "")
    messages = [recv(rx)]
    for _ in range(c["frames"]):
        trigger(svc)
        messages.append(recv(rx))
    if c["stop"]:
        assert svc.call("POST", "/stop") == (200, "")
    messages.append(recv(rx))
    svc.wait_state("IDLE")

    # The start message comes first, with the series' geometry and format.
    header, data = messages[0]
    assert keys(header) == START_KEYS + ["user_image_appendix"]
    start = json.loads(header)
    assert data == b""
    assert start["type"] == "start"
    assert dict(ordered(header))["image_meta"] == [("width", WIDTH), ("height", HEIGHT), ("encoding", c["encoding"]),
                                                  ("element_size", c["element_size"]),
                                                  ("lz4_compression", c["lz4"])]
    assert start["frame_count"] == c["frame_count"]
    assert str(uuid.UUID(start["series_unique_id"])) == start["series_unique_id"]
    assert uuid.UUID(start["series_unique_id"]).version == 4
    assert (start["receiver_config"], start["user_image_appendix"]) == ({"run": 7}, "note <1>")
    series_id = start["series_id"]

    # Every frame names it as its header's last member; the header begins as always.
    camera_n = 0
    for number, (header, data) in enumerate(messages[1:-1], start=1):
        assert header.startswith(b'{"frame_number":%d,"image_meta":{"height":32,' % number), header
        assert keys(header) == FRAME_KEYS + ["user_image_appendix", "series_id"]
        h = json.loads(header)
        assert h["series_id"] == series_id
        assert h["detector_config"] == start["detector_config"]
        camera_n = camera_frame_number(pixels(header, data), camera_n + 1)
        assert camera_n == number, "a triggered series loses nothing"

    # The end message carries the counts the receiver can check, as
    # /statistics gives them.
    header, data = messages[-1]
    assert keys(header) == END_KEYS and data == b""
    end = json.loads(header)
    doc = statistics(svc)
    assert (end["series_id"], end["frames_sent"], end["frames_lost"]) == (series_id, c["frames"], 0)
    assert (doc["frames_sent"], doc["frames_lost"]) == (end["frames_sent"], end["frames_lost"])
    assert list(doc)[-2:] == ["series_id", "series_unique_id"]
    assert (doc["series_id"], doc["series_unique_id"]) == (series_id, start["series_unique_id"])

    # The meta port publishes the same headers, start and end included.
    assert [h for h, _ in until_end(sub)] == [h for h, _ in messages]


def one_frame_series(svc, rx):
    """Arms a one-frame triggered series; its messages (start, frame, end)."""
    assert svc.call("POST", "/arm") == (200, "")
    start = recv(rx)
    trigger(svc)
    messages = [start] + until_end(rx)
    svc.wait_state("IDLE")
    assert len(messages) == 3
    return [json.loads(h) for h, _ in messages]


def test_series_ids_rise_by_one_at_every_arm_and_across_a_restart(service):
    svc = service(args=SERIES)
    before = statistics(svc)
    assert (before["series_id"], before["series_unique_id"]) == (None, None)
    svc.configure(TRIGGERED + [("CycleMode", "Fixed"), ("FrameCount", 1)])
    rx = svc.receiver()
    starts = []
    for _ in range(3):
        start, frame, end = one_frame_series(svc, rx)
        assert frame["series_id"] == end["series_id"] == start["series_id"]
        assert statistics(svc)["series_id"] == start["series_id"]
        starts.append(start)
    ids = [s["series_id"] for s in starts]
    assert ids == [ids[0], ids[0] + 1, ids[0] + 2]
    assert len({s["series_unique_id"] for s in starts}) == 3
    assert svc.stop() == 0


    again = service(args=SERIES)
    again.configure(TRIGGERED + [("CycleMode", "Fixed"), ("FrameCount", 1)])
    start, _, _ = one_frame_series(again, again.receiver())
    assert start["series_id"] > ids[-1], "ids never repeat across restarts"


def test_without_the_option_the_stream_is_as_before(service):
    svc = service()
    assert "series_id" not in statistics(svc)
    svc.configure(TRIGGERED + [("CycleMode", "Fixed"), ("FrameCount", 1)])
    rx = svc.receiver()
    assert svc.call("POST", "/arm") == (200, "")
    trigger(svc)
    header, _ = recv(rx)
    assert keys(header) == FRAME_KEYS and json.loads(header)["frame_number"] == 1
    assert b"timestamp_frame" not in header
    assert recv(rx) == [TODAYS_END, b""]
    assert "series_id" not in statistics(svc)


def test_frames_left_over_from_a_failed_series_are_told_apart_by_their_series(service):
    # Start-up and the configuration read the camera clock once each; frames
    # 1 and 2 read it next, and frame 3's read fails: the series ends in
    # ERROR after 2 frames. The receiver reads nothing meanwhile.
    svc = service(sim="width=64,height=32,row_padding=16,fault=GetInt:TimestampClock@5=17", args=SERIES)
    svc.configure([("CycleMode", "Fixed"), ("FrameCount", 5), ("ExposureTime", 0.001), ("FrameRate", 100)])
    rx = svc.receiver()
    assert svc.call("POST", "/arm") == (200, "")
    assert "could not send message" in svc.wait_state("ERROR")["error"]
    assert svc.call("POST", "/reset") == (200, "")
    assert svc.call("POST", "/arm") == (200, "")
    svc.wait_state("IDLE")

    # Now the receiver reads what waited for it and the next series, as a
    # reader that lost track of the ends would: only frames.
    messages = until_end(rx) + until_end(rx)
    starts = [json.loads(h) for h, _ in messages if json.loads(h).get("type") == "start"]
    assert [s["series_id"] for s in starts] == [starts[0]["series_id"], starts[0]["series_id"] + 1]
    frames = {}
    for header, data in messages:
        h = json.loads(header)
        if h.get("type") is None and h["frame_number"] != 0:
            frames.setdefault(h["series_id"], []).append((h["frame_number"], pixels(header, data)))
    failed, next_series = starts[0]["series_id"], starts[1]["series_id"]
    assert sorted(frames) == [failed, next_series]
    assert [n for n, _ in frames[failed]] == [1, 2]
    assert [n for n, _ in frames[next_series]] == [1, 2, 3, 4, 5]
    # Frame numbers alone would mix them up; the pixels show each is its own
    # series' frame.
    for numbered in frames.values():
        camera_n = 0
        for _, image in numbered:
            camera_n = camera_frame_number(image, camera_n + 1)
    ends = [json.loads(h) for h, _ in messages if is_end(h)]
    assert [(e["series_id"], e["frames_sent"]) for e in ends] == [(failed, 2), (next_series, 5)]


@pytest.mark.parametrize("rate,frames,series", [(50, 25, True), (500, 250, False)])
def test_frame_times_follow_the_frame_period_exactly(service, rate, frames, series):
    # The camera clock read by the loop jitters with its wake-ups; the
    # simulator stamps its frames on their schedule, exact to its 10 ns ticks.
    svc = service(args=SERIES if series else [])
    svc.configure([("CycleMode", "Fixed"), ("FrameCount", frames), ("ExposureTime", 0.001), ("FrameRate", rate)]
                  + TIMESTAMPS)
    rx = svc.receiver()
    assert svc.call("POST", "/arm") == (200, "")
    messages = until_end(rx)
    svc.wait_state("IDLE")
    if series:
        start = json.loads(messages.pop(0)[0])
        assert start["detector_config"]["MetadataEnable"] is True
    messages.pop()
    assert len(messages) >= frames // 2

    period = 1e6 / rate
    numbers, frame_times, clocks = [], [], []
    for header, data in messages:
        meta = dict(ordered(header))["image_meta"]
        assert [k for k, _ in meta] == ["height", "lz4_compression", "timestamp_clock", "timestamp_frame",
                                        "timestamp_system", "width"]
        assert ("series_id" in keys(header)) == series
        numbers.append(camera_frame_number(pixels(header, data), numbers[-1] + 1 if numbers else 1))
        frame_times.append(dict(meta)["timestamp_frame"])
        clocks.append(dict(meta)["timestamp_clock"])
    steps = np.diff(numbers)
    off = np.abs(np.diff(frame_times) - steps * period)
    assert off.max() <= 1, (list(np.diff(frame_times)), list(steps))
    assert np.abs(np.diff(clocks) - steps * period).max() > 1, "the loop's clock reads do not jitter"
    assert statistics(svc)["frames_lost"] == numbers[0] - 1 + int((steps - 1).sum())
    assert not [m for m in svc.messages() if "has no time stamp in its metadata" in m]


@pytest.mark.parametrize("detectors", ["overflow event and time stamps", "time stamps only"])
def test_time_stamps_count_the_losses_the_overflow_event_counts(service, detectors):
    # Half-MiB frames, a 1 MiB budget (two camera buffers) and a receiver
    # that reads nothing until the camera has lost frames, then keeps up.
    width = 512
    sim = f"width={width},height=512"
    if detectors == "time stamps only":
        sim += ",fault=RegisterFeatureCallback@1+=17"
    svc = service(sim=sim, args=SERIES + ["-send-queue-mb", "1"])
    svc.configure([("CycleMode", "Continuous"), ("FrameCount", 0), ("ExposureTime", 0.001), ("FrameRate", 50)]
                  + TIMESTAMPS)
    rx = svc.receiver(hold_one=True)
    assert svc.call("POST", "/arm") == (200, "")

    deadline = time.monotonic() + 60
    while camera_lost(svc) < 3:
        assert time.monotonic() < deadline, "no frame lost while the receiver reads nothing"
        time.sleep(0.05)
    start = json.loads(recv(rx)[0])
    assert start["type"] == "start"
    numbers = []
    reading_until = time.monotonic() + 1.5
    while time.monotonic() < reading_until:
        header, data = recv(rx)
        assert not is_end(header), svc.state()
        numbers.append(first_row_frame_number(data, width, numbers[-1] + 1 if numbers else 1))
    assert svc.call("POST", "/stop") == (200, "")
    for header, data in until_end(rx):
        if is_end(header):
            end = json.loads(header)
        else:
            numbers.append(first_row_frame_number(data, width, numbers[-1] + 1))

    gaps = camera_gaps(numbers)
    assert gaps >= 3, numbers
    doc = statistics(svc)
    assert (end["frames_sent"], end["frames_lost"]) == (len(numbers), gaps)
    assert (doc["frames_sent"], doc["frames_lost"]) == (len(numbers), gaps)
    messages = svc.messages()
    assert not [m for m in messages if m.startswith(DISAGREEMENT)], "the two detectors disagree"
    assert f"acquisition ended: {len(numbers)} frames sent, {gaps} frames lost at the camera" in " ".join(messages)
    no_event = [m for m in messages if m.startswith("could not enable the buffer-overflow event")]
    assert bool(no_event) == (detectors == "time stamps only"), no_event
