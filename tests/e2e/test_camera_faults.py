"""Camera failures around an acquisition's start and end, over HTTP: a buffer
the camera will not take refuses the arm, and a camera that will not stop
leaves a service that can still be reset and armed."""
import json

import pytest

from test_serve_support import SMALL_SENSOR, TRIGGERED, WIDTH, HEIGHT, camera_frame_number, recv, triggered_frames

import numpy as np

COMM = "ANDOR3 SDK ERROR (17): COMM"
END_OF_SERIES = b'{"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}}'
CONTINUOUS = [("CycleMode", "Continuous"), ("ExposureTime", 0.001), ("FrameRate", 200)] + TRIGGERED


def receive_frames(svc, rx, count):
    """count frame messages of one acquisition, triggered one by one, checked
    against the simulator's pixels."""
    camera_n = 0
    for number, (header, data) in enumerate(triggered_frames(svc, rx, count), start=1):
        assert json.loads(header)["frame_number"] == number
        pixels = np.frombuffer(data, dtype="<u2").reshape(HEIGHT, WIDTH)
        camera_n = camera_frame_number(pixels, max(camera_n + 1, number))


def drain_to_end_of_series(rx):
    for _ in range(10000):
        header, data = recv(rx)
        if header == END_OF_SERIES:
            return
    raise AssertionError("no end-of-series message")


@pytest.mark.parametrize("fault,args,want", [
    ("QueueBuffer@1=16", [], "could not queue frame buffer: ANDOR3 SDK ERROR (16): INVALIDALIGNMENT"),
    ("QueueBuffer@2=15", [], "could not queue frame buffer: ANDOR3 SDK ERROR (15): INVALIDSIZE"),
    # The third buffer exists only when three are asked for.
    ("QueueBuffer@3=16", ["-camera-buffers", "3"], "could not queue frame buffer: ANDOR3 SDK ERROR (16): INVALIDALIGNMENT"),
])
def test_buffer_the_camera_refuses_fails_the_arm(service, fault, args, want):
    svc = service(sim=f"{SMALL_SENSOR},fault={fault}", args=args)
    svc.configure([("CycleMode", "Fixed"), ("FrameCount", 3), ("ExposureTime", 0.001), ("FrameRate", 200)] + TRIGGERED)
    rx = svc.receiver()
    assert svc.call("POST", "/arm") == (500, want + "\n")
    state = svc.state()
    assert state["state"] == "IDLE" and "error" not in state
    assert any(m.startswith("could not queue frame buffer ") for m in svc.messages()), svc.log()
    # Nothing was left with the camera: the next arm streams a whole series.
    assert svc.call("POST", "/arm") == (200, "")
    receive_frames(svc, rx, 3)
    assert recv(rx) == [END_OF_SERIES, b""]
    svc.wait_state("IDLE")


@pytest.mark.parametrize("failures,want", [
    # One failed stop is retried at once.
    (1, None),
    # A camera that will not stop is reported; reset and arm recover it.
    (3, "camera still acquiring after 3 attempts to stop it: " + COMM),
])
def test_camera_that_will_not_stop(service, failures, want):
    faults = ",".join(f"fault=Command:AcquisitionStop@{n}=17" for n in range(1, failures + 1))
    svc = service(sim=f"{SMALL_SENSOR},{faults}")
    svc.configure(CONTINUOUS)
    rx = svc.receiver()
    assert svc.call("POST", "/arm") == (200, "")
    receive_frames(svc, rx, 3)
    assert svc.call("POST", "/stop") == (200, "")
    drain_to_end_of_series(rx)
    state = svc.state()
    if want is None:
        assert state["state"] == "IDLE"
        return
    assert (state["state"], state["error"]) == ("ERROR", want)

    assert svc.call("POST", "/reset") == (200, "")
    assert svc.call("POST", "/arm") == (200, "")
    assert "camera still acquiring from an earlier acquisition, stopping it" in svc.messages()
    receive_frames(svc, rx, 3)
    assert svc.call("POST", "/stop") == (200, "")
    drain_to_end_of_series(rx)
    assert svc.state()["state"] == "IDLE"
