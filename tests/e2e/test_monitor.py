"""The monitor images of the running service: the frame the service keeps (a
copy of a delivered frame, taken at most every 200 ms, so at the end of a
fast series not always its last) as a TIFF, decoded with tifffile, and as a
preview PNG, decoded with PIL and checked against a reference computed
here."""
import http.client
import io
import json
import math
import time

import bitshuffle
import numpy as np
import pytest
import tifffile
from PIL import Image

from test_serve_support import SLOWDOWN, camera_frame_number, recv, sim_frame

# Sides that do not divide evenly, so scaled boxes differ in size.
W, H = 200, 120
SENSOR = f"width={W},height={H},row_padding=16"
FAST = [("ExposureTime", 0.001), ("FrameRate", 200)]
# As many camera buffers as a series has frames: the camera never runs out of
# buffers, so a busy machine cannot make it lose one of them.
BUFFERS = ["-camera-buffers", "4"]
DTYPES = {"Mono16": np.dtype("<u2"), "Mono32": np.dtype("<u4")}
NO_FRAME = (404, "no frame has been delivered yet\n")


def run_series(svc, encoding, lz4, frames=3):
    """Runs a Fixed series; returns {frame number: (header, pixels)} as received."""
    svc.configure(FAST + [("PixelEncoding", encoding), ("CycleMode", "Fixed"), ("FrameCount", frames)], lz4=lz4)
    rx = svc.receiver()
    assert svc.call("POST", "/arm") == (200, "")
    messages = [recv(rx) for _ in range(frames + 1)]
    assert json.loads(messages[-1][0])["frame_number"] == 0
    svc.wait_state("IDLE")
    received = {}
    dtype = DTYPES[encoding]
    for header, data in messages[:-1]:
        header = json.loads(header)
        if lz4:
            pixels = bitshuffle.decompress_lz4(np.frombuffer(data, np.uint8), (H, W), dtype)
        else:
            pixels = np.frombuffer(data, dtype).reshape(H, W)
        received[header["frame_number"]] = (header, pixels)
    assert sorted(received) == list(range(1, frames + 1))
    return received


def get(svc, target):
    """(status, body bytes, headers) of a GET."""
    conn = http.client.HTTPConnection("127.0.0.1", svc.control, timeout=10)
    try:
        conn.request("GET", target)
        resp = conn.getresponse()
        return resp.status, resp.read(), dict(resp.getheaders())
    finally:
        conn.close()


def get_kept(svc, target, timeout=10.0):
    """get(), once the service has a frame to show: it copies a delivered
    frame on a thread of its own, so the copy may come a moment after the
    frame went out."""
    deadline = time.monotonic() + timeout * SLOWDOWN
    while True:
        status, body, headers = get(svc, target)
        if (status, body.decode(errors="replace")) != NO_FRAME or time.monotonic() > deadline:
            return status, body, headers
        time.sleep(0.01)


# --- the reference preview, as the documented algorithm defines it ---

def preview_size(w, h, max_side):
    larger = max(w, h)
    if larger <= max_side:
        return w, h
    return tuple(max(1, (s * max_side + larger // 2) // larger) for s in (w, h))


def box_mean(pixels, out_w, out_h):
    h, w = pixels.shape
    out = np.zeros((out_h, out_w), dtype=np.uint64)
    wide = pixels.astype(np.uint64)
    for j in range(out_h):
        rows = slice(j * h // out_h, (j + 1) * h // out_h)
        for i in range(out_w):
            box = wide[rows, i * w // out_w:(i + 1) * w // out_w]
            out[j, i] = int(box.sum()) // box.size
    return out


def nearest_rank(sorted_values, p):
    return int(sorted_values[math.floor(p / 100 * (len(sorted_values) - 1) + 0.5)])


def reference_preview(pixels, max_side, low, high):
    out_w, out_h = preview_size(pixels.shape[1], pixels.shape[0], max_side)
    means = box_mean(pixels, out_w, out_h)
    ordered = np.sort(means, axis=None)
    lo, hi = nearest_rank(ordered, low), nearest_rank(ordered, high)

    def stretch(v):
        v = int(v)
        if v <= lo:
            return 0
        if v >= hi:
            return 255
        return ((v - lo) * 510 + (hi - lo)) // (2 * (hi - lo))

    return np.vectorize(stretch, otypes=[np.uint8])(means), (lo, hi)


@pytest.mark.parametrize("encoding", ["Mono16", "Mono32"])
@pytest.mark.parametrize("lz4", [False, True], ids=["plain", "lz4"])
def test_image_and_preview_show_a_delivered_frame(service, encoding, lz4):
    svc = service(sim=SENSOR, args=BUFFERS)
    assert svc.call("GET", "/monitor/image") == NO_FRAME
    assert svc.call("GET", "/monitor/preview.png") == NO_FRAME

    received = run_series(svc, encoding, lz4)

    status, body, headers = get_kept(svc, "/monitor/image")
    assert status == 200, body
    assert headers["Content-Type"] == "image/tiff"
    shown = int(headers["X-Frame-Number"])
    assert shown in received, headers
    header, shown_pixels = received[shown]
    camera_n = camera_frame_number(shown_pixels, shown)
    assert headers["X-Timestamp-Clock"] == str(header["image_meta"]["timestamp_clock"])
    with tifffile.TiffFile(io.BytesIO(body)) as tif:
        assert tif.byteorder == "<"
        assert len(tif.pages) == 1
        page = tif.pages[0]
        assert page.compression == tifffile.COMPRESSION.NONE
        image = page.asarray()
    assert image.dtype == DTYPES[encoding].newbyteorder("=")
    assert image.shape == (H, W)
    assert np.array_equal(image, sim_frame(camera_n, W, H))
    assert np.array_equal(image, shown_pixels)

    for query, max_side, low, high in [("", 512, 0.5, 99.5), ("?max=64&low=2&high=98", 64, 2, 98),
                                       ("?max=37&low=0&high=100", 37, 0, 100)]:
        status, body, headers = get(svc, "/monitor/preview.png" + query)
        assert status == 200, body
        assert headers["Content-Type"] == "image/png"
        assert int(headers["X-Frame-Number"]) in received, headers
        _, pixels = received[int(headers["X-Frame-Number"])]
        png = Image.open(io.BytesIO(body))
        assert png.format == "PNG" and png.mode == "L"
        want, (lo, hi) = reference_preview(pixels, max_side, low, high)
        assert png.size == (want.shape[1], want.shape[0]) == preview_size(W, H, max_side)
        got = np.asarray(png)
        assert lo < hi, "the simulated frame is not flat: the stretch must spread it"
        assert np.array_equal(got, want), f"{query}: {np.argwhere(got != want)[:5]}"
        assert got.min() == 0 and got.max() == 255


def test_bad_preview_parameters_are_refused(service):
    svc = service(sim=SENSOR)
    cases = [
        ("max=0", 'invalid max "0": want a whole number from 1 to 4096'),
        ("max=5000", 'invalid max "5000": want a whole number from 1 to 4096'),
        ("low=abc", 'invalid low "abc": want a percentile from 0 to 100'),
        ("high=101", 'invalid high "101": want a percentile from 0 to 100'),
        ("low=50&high=50", "low (50) must be below high (50)"),
        ("size=10", 'unknown query parameter "size" (known: max, low, high)'),
    ]
    for query, message in cases:
        assert svc.call("GET", "/monitor/preview.png?" + query) == (400, message + "\n"), query
    # Checked before looking for a frame: a good query finds none yet.
    assert svc.call("GET", "/monitor/preview.png?max=8&low=1&high=99") == NO_FRAME
