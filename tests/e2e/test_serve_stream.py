"""The running service end to end: acquisitions over the stream, the
controller's state table over HTTP, and heartbeats."""
import json
import pathlib
import subprocess
import time

import bitshuffle
import numpy as np
import pytest
import zmq

from test_serve_support import (ARM_REFUSAL, HEIGHT, NOT_ONE_RECEIVER, SLOWDOWN, TRIGGERED, WIDTH, camera_frame_number,
                                keys,
                                nothing_arrives, ordered, recv, sim_frame, trigger, triggered_frames)

ROOT = pathlib.Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3"

END_OF_SERIES = b'{"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}}'
FRAME_KEYS = ["frame_number", "image_meta", "receiver_config", "detector_config"]
IMAGE_META_KEYS = ["height", "lz4_compression", "timestamp_clock", "timestamp_system", "width"]
# Frames well above the default 10 Hz so series take milliseconds.
FAST = [("ExposureTime", 0.001), ("FrameRate", 200)]
# Frames only on request: an acquisition that runs while nothing arrives.
ON_TRIGGER = [("TriggerMode", "Software"), ("CycleMode", "Continuous")]



def subscribed(svc, rx, frames):
    """A subscriber on the meta port whose subscription has taken effect (it
    does so asynchronously): runs series of `frames` triggered frames into rx
    until the subscriber gets one, then drains it up to that series'
    end-of-series message, which is the last one the series publishes."""
    sub = svc.subscriber()
    deadline = time.monotonic() + 30
    while True:
        assert svc.call("POST", "/arm") == (200, "")
        triggered_frames(svc, rx, frames)
        assert recv(rx) == [END_OF_SERIES, b""]
        svc.wait_state("IDLE")
        if sub.poll(1000):
            while recv(sub)[0] != END_OF_SERIES:
                pass
            return sub
        assert time.monotonic() < deadline, "the subscription never took effect"


def test_fixed_series_arrives_complete_with_row_padding_removed(service):
    svc = service()
    svc.configure(FAST + TRIGGERED + [("CycleMode", "Fixed"), ("FrameCount", 5)],
                  receiver={"sink": "test", "z": [1, 2]})
    assert svc.call("PUT", "/user-image-appendix", "<run 7 & co>") == (200, "")
    rx = svc.receiver()
    sub = subscribed(svc, rx, 5)
    assert svc.call("POST", "/arm") == (200, "")

    messages = triggered_frames(svc, rx, 5) + [recv(rx)]
    camera_n = 0
    last_clock = -1
    for number, (header, data) in enumerate(messages[:5], start=1):
        assert keys(header) == FRAME_KEYS + ["user_image_appendix"]
        assert [k for k, _ in dict(ordered(header))["image_meta"]] == IMAGE_META_KEYS
        h = json.loads(header)
        assert h["frame_number"] == number
        meta = h["image_meta"]
        assert (meta["width"], meta["height"], meta["lz4_compression"]) == (WIDTH, HEIGHT, False)
        assert abs(meta["timestamp_system"] / 1e6 - time.time()) < 60
        assert meta["timestamp_clock"] >= last_clock
        last_clock = meta["timestamp_clock"]
        assert h["receiver_config"] == {"sink": "test", "z": [1, 2]}
        detector = h["detector_config"]
        assert (detector["PixelEncoding"], detector["AOIStride"], detector["FrameCount"]) == ("Mono16", 144, 5)
        assert h["user_image_appendix"] == "<run 7 & co>"
        assert b'"user_image_appendix":"\\u003crun 7 \\u0026 co\\u003e"' in header
        # 16 bytes of padding per camera row are gone.
        assert len(data) == WIDTH * HEIGHT * 2
        pixels = np.frombuffer(data, dtype="<u2").reshape(HEIGHT, WIDTH)
        camera_n = camera_frame_number(pixels, max(camera_n + 1, number))
    assert messages[5] == [END_OF_SERIES, b""]

    # Every delivered header is published too, with an empty second part.
    published = [recv(sub) for _ in range(6)]
    assert published == [[header, b""] for header, _ in messages]

    state = svc.wait_state("IDLE")
    assert "error" not in state
    assert "frame count (5) reached, stopping" in svc.messages()


def test_compressed_series_decodes_with_bitshuffle(service):
    svc = service()
    svc.configure(FAST + TRIGGERED + [("PixelEncoding", "Mono32"), ("CycleMode", "Fixed"), ("FrameCount", 3)],
                  lz4=True)
    rx = svc.receiver()
    assert svc.call("POST", "/arm") == (200, "")

    camera_n = 0
    for number in (1, 2, 3):
        header, data = triggered_frames(svc, rx, 1)[0]
        h = json.loads(header)
        assert h["frame_number"] == number
        assert h["image_meta"]["lz4_compression"] is True
        assert h["receiver_config"] is None
        assert len(data) < WIDTH * HEIGHT * 4
        # Element size 4 for Mono32; the block size is the library default.
        pixels = bitshuffle.decompress_lz4(np.frombuffer(data, dtype=np.uint8), (HEIGHT, WIDTH), np.dtype("<u4"))
        camera_n = camera_frame_number(pixels, max(camera_n + 1, number))
    assert recv(rx) == [END_OF_SERIES, b""]
    svc.wait_state("IDLE")


def test_example_receiver_prints_and_saves_frames(service, tmp_path):
    svc = service()
    svc.configure(FAST + TRIGGERED + [("CycleMode", "Fixed"), ("FrameCount", 3)], lz4=True)
    before = svc.messages().count("receiver connected")
    proc = subprocess.Popen([PYTHON, str(ROOT / "examples" / "receive.py"), "127.0.0.1", str(svc.data), "--once",
                             "--save", str(tmp_path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        svc.wait_log("receiver connected", count=before + 1)
        assert svc.call("POST", "/arm") == (200, "")
        # One frame at a time: each compressed frame is logged once its
        # camera buffer is free again.
        for number in (1, 2, 3):
            trigger(svc)
            deadline = time.monotonic() + 20
            while sum(m.startswith("Raw: ") for m in svc.messages()) < number:
                assert time.monotonic() < deadline, svc.log()
                time.sleep(0.01)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err.decode()
    lines = out.decode().splitlines()
    assert len(lines) == 5, lines
    assert lines.pop(0) == f"{'connected':<13} tcp://127.0.0.1:{svc.data}"
    for number, line in enumerate(lines[:3], start=1):
        assert line.startswith(f"{'frame':<13} {number:>6}  64x32  ")
        assert line.endswith(f"compression lz4  -> {tmp_path / f'frame_{number:06d}.npy'}")
    assert lines[3] == "end-of-series 0 bytes"

    camera_n = 0
    for number in (1, 2, 3):
        pixels = np.load(tmp_path / f"frame_{number:06d}.npy")
        assert pixels.dtype == np.dtype("<u2") and pixels.shape == (HEIGHT, WIDTH)
        camera_n = camera_frame_number(pixels, max(camera_n + 1, number))


def test_arm_needs_exactly_one_receiver(service):
    svc = service()
    assert svc.call("POST", "/arm") == (500, ARM_REFUSAL.format(0) + "\n")
    assert svc.state()["state"] == "IDLE"
    assert f"unable to Arm: {ARM_REFUSAL.format(0)}" in svc.messages()

    # A second receiver is refused in its handshake (test_one_receiver.py):
    # there is one receiver still, and it takes the series.
    first = svc.receiver()
    second = svc._socket(zmq.PULL)
    second.connect(f"tcp://127.0.0.1:{svc.data}")
    svc.wait_log(f"data port {svc.data} refused a connection from 127.0.0.1: a receiver is connected already")
    svc.configure(ON_TRIGGER)
    assert svc.call("POST", "/arm") == (200, "")
    assert svc.call("POST", "/stop") == (200, "")
    assert recv(first) == [END_OF_SERIES, b""]
    assert second.poll(0) == 0


def test_receiver_leaving_while_idle_stream_puts_service_in_error(service):
    svc = service()
    svc.configure(ON_TRIGGER)
    rx = svc.receiver()
    assert svc.call("POST", "/arm") == (200, "")
    assert svc.state()["state"] == "RUNNING"

    rx.close(linger=0)
    state = svc.wait_state("ERROR", timeout=1.0)
    assert state["error"] == NOT_ONE_RECEIVER.format(0)
    assert f"receiver disconnected: {NOT_ONE_RECEIVER.format(0)}" in svc.messages()
    assert f"state transition: RUNNING -> ERROR ({NOT_ONE_RECEIVER.format(0)})" in svc.messages()

    # Only Reset leaves the error state; queries work throughout.
    refusals = [
        ("POST", "/arm", None, 500, "state is in error\n"),
        ("POST", "/stop", None, 500, "in error state, must call Reset\n"),
        ("POST", "/configuration", "{}", 500, "cannot configure while in error\n"),
        ("GET", "/state", None, 200, None),
        ("GET", "/configuration", None, 200, None),
        ("POST", "/reset", None, 200, ""),
    ]
    for method, path, body, status, text in refusals:
        got = svc.call(method, path, body)
        assert got[0] == status, (method, path, got)
        if text is not None:
            assert got[1] == text, (method, path)
    assert "unable to Stop: in error state, must call Reset" in svc.messages()
    assert "self.application.Reset() has returned" in svc.messages()
    assert svc.state()["state"] == "IDLE" and "error" not in svc.state()


def test_running_acquisition_refusals_trigger_and_stop(service):
    svc = service()
    svc.configure(ON_TRIGGER)
    rx = svc.receiver()
    assert svc.call("POST", "/arm") == (200, "")

    refusals = [
        ("POST", "/arm", None, 500, "already running\n"),
        ("POST", "/reset", None, 500, "cannot Reset a non-existing error\n"),
        ("POST", "/configuration", "{}", 500, "cannot configure while running\n"),
        ("PUT", "/user-image-appendix", "late", 200, ""),
        ("POST", "/commands", '["SoftwareTrigger"]', 200, ""),
    ]
    for method, path, body, status, text in refusals:
        assert svc.call(method, path, body) == (status, text), (method, path)
    assert "unable to Reset: cannot Reset a non-existing error" in svc.messages()

    # The software trigger made one frame, carrying the appendix set while running.
    header, data = recv(rx)
    h = json.loads(header)
    assert (h["frame_number"], h["user_image_appendix"]) == (1, "late")
    camera_frame_number(np.frombuffer(data, dtype="<u2").reshape(HEIGHT, WIDTH), 1)

    assert svc.call("POST", "/stop") == (200, "")
    assert recv(rx) == [END_OF_SERIES, b""]
    assert svc.state()["state"] == "IDLE"
    log = svc.messages()
    handshake = ["-- writing to stop chan", "stopped by stopChan", "-- reading from done chan successful",
                 "self.application.Stop() has returned"]
    positions = [log.index(line) for line in handshake]
    assert positions == sorted(positions), log

    # Stop and Reset in IDLE do nothing and succeed.
    assert svc.call("POST", "/stop") == (200, "")
    assert svc.call("POST", "/reset") == (200, "")
    assert svc.state()["state"] == "IDLE"


def test_controller_refusals_reach_the_client(service):
    svc = service()
    too_big = "user image appendix size too big, max size allowed is 102400 bytes\n"
    cases = [
        ("POST", "/commands", "null", 500, "no commands to run\n"),
        ("POST", "/commands", '["AcquisitionStart"]', 500, "'AcquisitionStart' is an internal command only\n"),
        ("POST", "/commands", '["ExposureTime"]', 500, "'ExposureTime' is not a feature of type 'Command'\n"),
        ("POST", "/commands", '["TimestampClockReset", "Nope"]', 500,
         "invalid configuration - unknown feature: Nope\n"),
        ("POST", "/configuration", '{"detector_config":[{"feature":"Nope","value":1}]}', 500,
         "could not apply configuration: invalid configuration - unknown feature: Nope\n"),
        ("POST", "/configuration", '{"detector_config":[{"feature":"FrameCount","value":"ten"}]}', 500,
         "could not apply configuration: feature FrameCount value ten must be int\n"),
        ("PUT", "/user-image-appendix", "x" * 102401, 400, too_big),
        ("PUT", "/user-image-appendix", "y" * 102400, 200, ""),
        ("GET", "/user-image-appendix", None, 200, "y" * 102400),
    ]
    for method, path, body, status, text in cases:
        assert svc.call(method, path, body) == (status, text), (method, path, (body or "")[:60])
    assert svc.state()["state"] == "IDLE"


def test_heartbeats_once_per_interval(service):
    svc = service(args=["-heartbeat", "-heartbeat-interval", "1"])
    sub = svc.subscriber()
    rx = svc.receiver()
    arrivals = []
    for _ in range(3):
        header, data = recv(rx, timeout=5.0)
        arrivals.append(time.monotonic())
        assert keys(header) == ["time", "type", "version"]
        h = json.loads(header)
        assert (h["type"], h["version"]) == ("heartbeat", 1)
        assert abs(h["time"] / 1e9 - time.time()) < 60
        assert data == b""
    gaps = np.diff(arrivals)
    # Never before the interval; late by up to a tick and whatever a loaded
    # machine adds.
    assert all(0.75 <= gap <= 3.0 * SLOWDOWN for gap in gaps), gaps
    # Subscribers see heartbeats as well, once their subscription is in.
    header, empty = recv(sub, timeout=1.0)
    assert keys(header) == ["time", "type", "version"] and empty == b""


def test_no_heartbeats_unless_switched_on(service):
    # An interval of 0 would send four per second if heartbeats were on.
    svc = service(args=["-heartbeat-interval", "0"])
    rx = svc.receiver()
    assert nothing_arrives(rx, 1.0)
