"""Every camera call the service makes, failing: at start-up, in the
configuration, at arm, in the frame path, in the clean-up and at the end of
the service. One row per case, driven over HTTP on the simulated camera with
one injected fault.

Each row checks the HTTP answers, the final state and its message, the
frames received (numbered from 1, each one the simulator's frame of that
number), exactly one end-of-series message per armed acquisition, that the
service neither crashed nor hung, and that after `POST /reset` the next
acquisition streams a whole series.
"""
import json
import signal
import time
from dataclasses import dataclass, field

import numpy as np
import pytest

from test_serve_support import nothing_arrives, recv, sim_frame, trigger

COMM = "ANDOR3 SDK ERROR (17): COMM"
APPLY = "could not apply configuration: "
END_OF_SERIES = b'{"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}}'

W, H = 64, 32
SENSOR = f"width={W},height={H},row_padding=16"
FULL_W, FULL_H = 2560, 2160

# A short fixed series on the camera's own clock. The camera gets as many
# buffers as the default budget of 1 GiB holds, at most 1024: LENT of the
# small sensor's (144 x 32 bytes), so it never runs out of room for its 8
# frames, however late the loop takes them, and frame k carries the
# simulator's frame k.
FRAMES = 8
IMAGE_BYTES = 144 * 32
LENT = min(1024, (1024 << 20) // IMAGE_BYTES)
BUFFERS = ["-camera-buffers", "16"]
SERIES = [("CycleMode", "Fixed"), ("FrameCount", FRAMES), ("TriggerMode", "Internal"), ("ExposureTime", 0.0005),
          ("FrameRate", 1000), ("MetadataEnable", False)]
# Runs until stopped; frames only when triggered.
CONTINUOUS = [("CycleMode", "Continuous"), ("FrameCount", 0), ("TriggerMode", "Software"), ("ExposureTime", 0.0005),
              ("FrameRate", 1000)]

# How often the service has called a feature read before an arm: once when
# it opened the camera and once for the snapshot after POST /configuration;
# a configured feature once more, for its verification. Frame k's clock read
# is therefore call READS + k. The arm queues LENT buffers; a frame's buffer
# is queued again once the stream has let go of it.
READS = 2


@dataclass
class Row:
    # LUMRAKE_SIM fault items, several joined with ",fault=".
    faults: str
    # "start-up": serve ends with status 1 and `want` on standard output.
    # "configure": POST /configuration answers 500 `want`.
    # "read": GET /configuration answers 500 `want`.
    # "arm": POST /arm answers 500 `want`.
    # "series": the fixed series runs to its end by itself.
    # "stop": a continuous run, 3 frames triggered, then POST /stop.
    # "kept": `arms` fixed series, then the arm is refused with `want`.
    # "requeue": a continuous run, `frames` frames triggered and received one
    # by one, then the series ends by itself (in ERROR: the loop could not
    # give a frame's buffer back to the camera).
    # "shutdown": a continuous run, 2 frames triggered, then SIGTERM; serve
    # ends with status 1 and `want` on standard output.
    phase: str
    want: str = ""
    # Frames received before the end (a (lowest, highest) pair where the
    # number depends on waits that timed out on the way; see the rows).
    frames: object = 0
    state: str = "IDLE"
    # Log messages that must appear (during the row or its recovery), and
    # the beginnings of messages that must.
    logs: tuple = ()
    log_starts: tuple = ()
    args: list = field(default_factory=lambda: list(BUFFERS))
    sim: str = SENSOR
    series: list = field(default_factory=lambda: list(SERIES))
    arms: int = 2


def start_up(fault, message):
    return Row(fault, "start-up", "error: unable to open Andor3 camera: " + message + "\n")


ROWS = {
    # --- start-up: the service does not start, and says why ---
    "InitialiseLibrary": start_up("InitialiseLibrary@1=17", "could not initialise Andor SDK: " + COMM),
    "DeviceCount": start_up("GetInt:DeviceCount@1=17", "could not get device count: " + COMM),
    "Open": start_up("Open@1=38", "could not open handle to Andor SDK: ANDOR3 SDK ERROR (38): DEVICEINUSE"),
    "CameraModel": start_up("GetString:CameraModel@1=17", "could not get model of camera: " + COMM),
    "IsImplemented at start-up": start_up(
        "IsImplemented:AOIWidth@1=17", "could not read metadata: " + COMM),
    "GetInt at start-up": start_up(
        "GetInt:TimestampClock@1=17", "could not read metadata: could not read feature TimestampClock: " + COMM),
    "GetFloat at start-up": start_up(
        "GetFloat:ExposureTime@1=17", "could not read metadata: could not read feature ExposureTime: " + COMM),
    "GetBool at start-up": start_up(
        "GetBool:CameraAcquiring@1=17", "could not read metadata: could not read feature CameraAcquiring: " + COMM),
    "GetString at start-up": start_up(
        "GetString:SerialNumber@1=17", "could not read metadata: could not read feature SerialNumber: " + COMM),
    "GetEnumIndex at start-up": start_up(
        "GetEnumIndex:PixelEncoding@1=17", "could not read metadata: could not read feature: PixelEncoding: " + COMM),
    "GetEnumStringByIndex at start-up": start_up(
        "GetEnumStringByIndex:CycleMode@1=17", "could not read metadata: could not read feature: CycleMode: " + COMM),

    # --- configuration: refused with the feature, the state stays IDLE ---
    "SetEnumString": Row("SetEnumString:CycleMode@1=17", "configure",
                         APPLY + "could not configure feature (enum) CycleMode: " + COMM),
    "SetInt": Row("SetInt:FrameCount@1=17", "configure", APPLY + "could not configure feature FrameCount: " + COMM),
    "SetFloat": Row("SetFloat:FrameRate@1=17", "configure", APPLY + "could not configure feature FrameRate: " + COMM),
    "SetBool": Row("SetBool:MetadataEnable@1=17", "configure",
                   APPLY + "could not configure feature MetadataEnable: " + COMM),
    "verifying read": Row("GetInt:FrameCount@2=17", "configure",
                          APPLY + "could not read updated configuration: could not read feature FrameCount: " + COMM),
    # The features are set; only the fresh snapshot of them could not be read.
    "snapshot read": Row("GetFloat:SensorTemperature@2=17", "configure",
                         "could not read metadata: could not read feature SensorTemperature: " + COMM),
    "GET /configuration": Row(f"GetInt:AOIStride@{READS + 1}=17", "read",
                              "could not read metadata: could not read feature AOIStride: " + COMM),

    # --- arm: refused, nothing lent to the camera, no end-of-series ---
    "GetEnumIndex at arm": Row(f"GetEnumIndex:PixelEncoding@{READS + 1}=17", "arm",
                               "could not get PixelEncoding: " + COMM),
    "GetEnumStringByIndex at arm": Row(f"GetEnumStringByIndex:PixelEncoding@{READS + 1}=17", "arm",
                                       "could not get PixelEncoding: " + COMM),
    "SensorWidth at arm": Row(f"GetInt:SensorWidth@{READS + 1}=17", "arm", "could not get SensorWidth: " + COMM),
    "ImageSizeBytes at arm": Row(f"GetInt:ImageSizeBytes@{READS + 1}=17", "arm",
                                 "could not get ImageSizeBytes: " + COMM),
    "BytesPerPixel at arm": Row(f"GetFloat:BytesPerPixel@{READS + 1}=17", "arm",
                                "could not get BytesPerPixel: " + COMM),
    "FrameCount at arm": Row(f"GetInt:FrameCount@{READS + 2}=17", "arm", "could not get FrameCount: " + COMM),
    "IsImplemented at arm": Row(f"IsImplemented:AOIHeight@{READS + 1}=17", "arm",
                                "could not get AOIHeight: " + COMM),
    "AOIWidth at arm": Row(f"GetInt:AOIWidth@{READS + 1}=17", "arm", "could not get AOIWidth: " + COMM),
    # A camera that cannot say whether it still acquires is left to the
    # start command to judge: it starts.
    "CameraAcquiring at arm": Row(f"GetBool:CameraAcquiring@{READS + 1}=17", "series", frames=FRAMES),
    "first buffer refused": Row("QueueBuffer@1=16", "arm",
                                "could not queue frame buffer: ANDOR3 SDK ERROR (16): INVALIDALIGNMENT",
                                logs=(f"could not queue frame buffer 1 of {LENT}: ANDOR3 SDK ERROR (16): INVALIDALIGNMENT",)),
    "second buffer refused": Row("QueueBuffer@2=15", "arm",
                                 "could not queue frame buffer: ANDOR3 SDK ERROR (15): INVALIDSIZE",
                                 logs=(f"could not queue frame buffer 2 of {LENT}: ANDOR3 SDK ERROR (15): INVALIDSIZE",)),
    # The last buffer exists only because 300 were asked for: a budget of
    # 1 MiB holds 227.
    "last buffer refused": Row("QueueBuffer@300=16", "arm",
                               "could not queue frame buffer: ANDOR3 SDK ERROR (16): INVALIDALIGNMENT",
                               logs=("could not queue frame buffer 300 of 300: ANDOR3 SDK ERROR (16): INVALIDALIGNMENT",),
                               args=["-camera-buffers", "300", "-send-queue-mb", "1"]),
    "AcquisitionStart": Row("Command:AcquisitionStart@1=17", "arm",
                            "could not command detector to start acquisition: " + COMM),
    # The buffers stay alive while the camera may write them; the next
    # arm's flush releases them.
    "AcquisitionStart and its Flush": Row(
        "Command:AcquisitionStart@1=17,fault=Flush@1=17", "arm",
        "could not command detector to start acquisition: " + COMM,
        logs=(f"could not flush the camera's buffer queue ({COMM}); keeping {LENT * IMAGE_BYTES} bytes of frame "
              "buffers alive",
              f"camera's buffer queue flushed; released {LENT * IMAGE_BYTES} bytes of frame buffers kept after "
              "failed flushes")),

    # --- the frame path: the series ends in ERROR with the camera's reason
    # after the frames before the failing call ---
    # A wait that times out counts as a call too: the first wait fails
    # whatever happens, a later one after at most that many frames.
    "first WaitBuffer": Row("WaitBuffer@1=17", "series", state="ERROR", want=COMM, frames=0),
    "WaitBuffer mid-series": Row("WaitBuffer@4=17", "series", state="ERROR", want=COMM, frames=(0, 3)),
    "WaitBuffer at the end": Row(f"WaitBuffer@{FRAMES}=17", "series", state="ERROR", want=COMM,
                                 frames=(0, FRAMES - 1)),
    # The first and the third buffer given back by the stream are refused
    # when the loop queues them again.
    "requeue of the first frame's buffer": Row(f"QueueBuffer@{LENT + 1}=17", "requeue", state="ERROR", want=COMM,
                                               frames=1),
    "requeue of the third frame's buffer": Row(f"QueueBuffer@{LENT + 3}=17", "requeue", state="ERROR", want=COMM,
                                               frames=3),
    "TimestampClock first frame": Row(f"GetInt:TimestampClock@{READS + 1}=17", "series", state="ERROR",
                                      want="could not send message: " + COMM, frames=0),
    "TimestampClock mid-series": Row(f"GetInt:TimestampClock@{READS + 4}=17", "series", state="ERROR",
                                     want="could not send message: " + COMM, frames=3),
    "TimestampClock at the end": Row(f"GetInt:TimestampClock@{READS + FRAMES}=17", "series", state="ERROR",
                                     want="could not send message: " + COMM, frames=FRAMES - 1),
    "TimestampClockFrequency mid-series": Row(f"GetInt:TimestampClockFrequency@{READS + 4}=17", "series",
                                              state="ERROR", want="could not send message: " + COMM, frames=3),

    # --- clean-up ---
    # A series that ended on the camera has stopped whatever the command says.
    "AcquisitionStop after a fixed series": Row("Command:AcquisitionStop@1=17", "series", frames=FRAMES),
    # One failed stop is retried at once.
    "AcquisitionStop once": Row("Command:AcquisitionStop@1=17", "stop", frames=3,
                                logs=(f"attempt 1 of 3 to stop the camera failed: {COMM}",)),
    # A camera that will not stop is reported; the next arm stops it first.
    "AcquisitionStop always": Row(
        "Command:AcquisitionStop@1=17,fault=Command:AcquisitionStop@2=17,fault=Command:AcquisitionStop@3=17", "stop",
        state="ERROR", want="camera still acquiring after 3 attempts to stop it: " + COMM, frames=3,
        logs=("camera still acquiring from an earlier acquisition, stopping it",)),
    # A stop that cannot read the camera's state trusts the command.
    "CameraAcquiring at stop": Row(f"GetBool:CameraAcquiring@{READS + 2}=17", "stop", frames=3),
    # The buffers stay alive until a later flush (the next arm's) succeeds.
    # How many the camera holds at the end depends on how many the stream
    # had given back by then; the unit tests count them exactly.
    "Flush at the end": Row(
        "Flush@1=17", "series", frames=FRAMES,
        log_starts=(f"could not flush the camera's buffer queue ({COMM}); keeping ",
                    "camera's buffer queue flushed; released ")),
    # A flush that fails twice: the first acquisition of 97 full-sensor
    # buffers (as many as 1 GiB holds; 13 asked for at least) leaves the 96
    # the camera still holds (the frame's was the stream's) with it; the
    # second arm's flush fails too and finds 96 x 11059200 bytes kept, beyond
    # the 256 MiB bound, and is refused. The flush at the next arm succeeds
    # and releases them all.
    "Flush keeps failing": Row(
        "Flush@1=17,fault=Flush@2=17", "kept",
        f"cannot arm: {96 * 11059200 / 2**20:.0f} MiB of frame buffers are still held by the camera after failed "
        "flushes (the bound is 256 MiB); restart the service",
        frames=1, args=["-camera-buffers", "13"], sim="", arms=1,
        series=[("CycleMode", "Fixed"), ("FrameCount", 1), ("TriggerMode", "Internal"), ("ExposureTime", 0.0005),
                ("FrameRate", 1000)],
        logs=(f"camera's buffer queue flushed; released {96 * 11059200} bytes of frame buffers kept after failed "
              "flushes",)),

    # --- the end of the service: SIGTERM during a run ends it (one
    # end-of-series message), then the camera is closed and the library
    # finalised; a failure there is the exit status ---
    "Close at shutdown": Row("Close@1=17", "shutdown", "error: could not close camera: " + COMM + "\n", frames=2),
    "FinaliseLibrary at shutdown": Row("FinaliseLibrary@1=17", "shutdown",
                                       "error: could not finalise Andor SDK: " + COMM + "\n", frames=2),

    # --- the buffer-overflow event, enabled at arm and dropped at the end ---
    # A camera that cannot report lost frames still streams: the arm goes
    # ahead without loss detection and says so.
    "EventSelector at arm": Row(
        "SetEnumString:EventSelector@1=17", "series", frames=FRAMES,
        logs=(f"could not enable the buffer-overflow event ({COMM}): frames lost at the camera are not detected",)),
    "EventEnable at arm": Row(
        "SetBool:EventEnable@1=17", "series", frames=FRAMES,
        logs=(f"could not enable the buffer-overflow event ({COMM}): frames lost at the camera are not detected",)),
    "RegisterFeatureCallback at arm": Row(
        "RegisterFeatureCallback@1=17", "series", frames=FRAMES,
        logs=("could not enable the buffer-overflow event (could not register callback for BufferOverflowEvent: "
              f"{COMM}): frames lost at the camera are not detected",)),
    # A callback that could not be unregistered is reported; the series has
    # ended normally and the next one runs.
    "UnregisterFeatureCallback at the end": Row(
        "UnregisterFeatureCallback@1=17", "series", frames=FRAMES,
        logs=("could not unregister the buffer-overflow callback: could not unregister callback for "
              f"BufferOverflowEvent: {COMM}",)),
    "UnregisterFeatureCallback at stop": Row(
        "UnregisterFeatureCallback@1=17", "stop", frames=3,
        logs=("could not unregister the buffer-overflow callback: could not unregister callback for "
              f"BufferOverflowEvent: {COMM}",)),
}


def configure(svc, features):
    doc = {"streamer_config": {"lz4_compression": False},
           "detector_config": [{"feature": k, "value": v} for k, v in features], "receiver_config": None}
    return svc.call("POST", "/configuration", json.dumps(doc))


def series_of(rx):
    """The messages of one acquisition, up to and with its end-of-series."""
    got = []
    while True:
        header, data = recv(rx)
        got.append((header, data))
        if header == END_OF_SERIES:
            return got


def check_frames(messages, count, width, height):
    """count frames numbered 1.., each the simulator's frame of that number,
    then the end-of-series message with empty data."""
    assert len(messages) == count + 1, [h for h, _ in messages]
    for number, (header, data) in enumerate(messages[:-1], start=1):
        meta = json.loads(header)
        assert meta["frame_number"] == number
        assert (meta["image_meta"]["width"], meta["image_meta"]["height"]) == (width, height)
        pixels = np.frombuffer(data, dtype="<u2").reshape(height, width)
        assert np.array_equal(pixels, sim_frame(number, width, height)), f"frame {number}"
    assert messages[-1] == (END_OF_SERIES, b"")


def settled(svc, timeout=20.0):
    """The state once the acquisition has ended (the end-of-series message
    is out before a completed one returns to IDLE)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        state = svc.state()
        if state["state"] != "RUNNING":
            return state
        time.sleep(0.01)
    raise AssertionError(f"still RUNNING after {timeout}s:\n{svc.log()}")


def triggered_run(svc, rx, frames, end=None):
    """An armed continuous run: frames triggered one by one, then POST /stop
    (or end()); every message up to the end-of-series."""
    got = []
    for _ in range(frames):
        trigger(svc)
        got.append(recv(rx))
    if end:
        end()
    else:
        assert svc.call("POST", "/stop") == (200, "")
    return got + series_of(rx)


@pytest.mark.parametrize("row", ROWS.values(), ids=ROWS.keys())
def test_fault(service, row):
    sim = ",".join(item for item in (row.sim, "fault=" + row.faults) if item)
    if row.phase == "start-up":
        svc = service(sim=sim, args=row.args, wait=False)
        assert svc.finish(timeout=20) == (1, row.want), svc.log()
        return

    svc = service(sim=sim, args=row.args)
    width, height = (W, H) if row.sim else (FULL_W, FULL_H)
    rx = svc.receiver()
    series = row.series
    frames = row.frames

    if row.phase == "configure":
        assert configure(svc, series) == (500, row.want + "\n")
    elif row.phase == "read":
        assert configure(svc, series) == (200, "")
        assert svc.call("GET", "/configuration") == (500, row.want + "\n")
    elif row.phase == "arm":
        assert configure(svc, series) == (200, "")
        assert svc.call("POST", "/arm") == (500, row.want + "\n")
    elif row.phase == "series":
        assert configure(svc, series) == (200, "")
        assert svc.call("POST", "/arm") == (200, "")
        got = series_of(rx)
        if isinstance(frames, tuple):
            assert frames[0] <= len(got) - 1 <= frames[1], [h for h, _ in got]
            frames = len(got) - 1
        check_frames(got, frames, width, height)
    elif row.phase == "stop":
        assert configure(svc, CONTINUOUS) == (200, "")
        assert svc.call("POST", "/arm") == (200, "")
        check_frames(triggered_run(svc, rx, frames), frames, width, height)
    elif row.phase == "requeue":
        assert configure(svc, CONTINUOUS) == (200, "")
        assert svc.call("POST", "/arm") == (200, "")
        got = []
        for _ in range(frames):
            trigger(svc)
            got.append(recv(rx))
        check_frames(got + series_of(rx), frames, width, height)
    elif row.phase == "shutdown":
        assert configure(svc, CONTINUOUS) == (200, "")
        assert svc.call("POST", "/arm") == (200, "")
        terminate = lambda: svc.proc.send_signal(signal.SIGTERM)  # noqa: E731
        check_frames(triggered_run(svc, rx, frames, end=terminate), frames, width, height)
        assert svc.finish(timeout=20) == (1, row.want), svc.log()
        assert "received SIGTERM, shutting down" in svc.messages()
        assert nothing_arrives(rx, 0.1)
        return
    elif row.phase == "kept":
        assert configure(svc, series) == (200, "")
        for _ in range(row.arms):
            assert svc.call("POST", "/arm") == (200, "")
            check_frames(series_of(rx), frames, width, height)
            assert settled(svc)["state"] == "IDLE"
        assert svc.call("POST", "/arm") == (500, row.want + "\n")
    else:
        raise AssertionError(row.phase)

    state = settled(svc)
    assert state["state"] == row.state, state
    if row.state == "ERROR":
        assert state["error"] == row.want
    else:
        assert "error" not in state

    # The next acquisition after a reset streams a whole series (the same
    # kind of run), and the failed one sent nothing more: a refused arm sent
    # nothing at all, an armed acquisition one end-of-series message.
    assert svc.call("POST", "/reset") == (200, "")
    if row.phase == "configure":
        assert configure(svc, series) == (200, "")
    assert svc.call("POST", "/arm") == (200, "")
    if row.phase in ("stop", "requeue"):
        check_frames(triggered_run(svc, rx, 3), 3, width, height)
    else:
        check_frames(series_of(rx), dict(series)["FrameCount"], width, height)
    state = settled(svc)
    assert state["state"] == "IDLE" and "error" not in state, state
    assert nothing_arrives(rx, 0.1)

    assert svc.proc.poll() is None, svc.log()
    messages = svc.messages()
    for line in row.logs:
        assert line in messages, svc.log()
    for start in row.log_starts:
        assert any(m.startswith(start) for m in messages), svc.log()
