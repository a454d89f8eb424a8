"""The tools the end-to-end tests drive a running `lumrake serve` with: the
service itself (Service, from serve_driver.py), receiving, triggering, and
the simulator's pixels.

Shared by the other test files; it holds no tests itself. Every wait is
bounded so a broken service fails a test instead of hanging the suite.
"""
import json

import numpy as np

# The driver of the service; its names are this module's too.
from serve_driver import (HEIGHT, SANITIZER, SANITIZER_REPORTS, SLOWDOWN, SMALL_SENSOR, WIDTH,  # noqa: F401
                          Service, free_ports, sanitizer_report)

# The stream endpoint's answer when not exactly one receiver is connected.
NOT_ONE_RECEIVER = "{} receiver connected, must be 1 and only 1"
ARM_REFUSAL = "could not arm: " + NOT_ONE_RECEIVER


def recv(sock, timeout=20.0):
    """One multi-part message, or an assertion when none comes in time."""
    if not sock.poll(int(timeout * 1000)):
        raise AssertionError(f"no message within {timeout}s")
    return sock.recv_multipart()


# Frames only on request: with these a series loses no frame however busy the
# machine is, when each frame is triggered once the one before has arrived.
TRIGGERED = [("TriggerMode", "Software")]


def trigger(svc):
    assert svc.call("POST", "/commands", '["SoftwareTrigger"]') == (200, "")


def triggered_frames(svc, rx, count):
    """Triggers count frames one at a time, each after the one before has
    arrived at rx; returns the messages."""
    messages = []
    for _ in range(count):
        trigger(svc)
        messages.append(recv(rx))
    return messages


def nothing_arrives(sock, seconds):
    return sock.poll(int(seconds * 1000)) == 0


def ordered(raw):
    """A JSON document with objects as lists of (key, value) pairs, in order."""
    return json.loads(raw, object_pairs_hook=list)


def keys(raw):
    return [k for k, _ in ordered(raw)]


# --- the simulator's pixels ---

P = 4093


def _base_table():
    i = np.arange(P, dtype=np.uint64)
    mask = np.uint64(0xFFFFFFFF)
    h = (i * np.uint64(2654435761)) & mask
    h ^= h >> np.uint64(13)
    h = (h * np.uint64(2246822519)) & mask
    h ^= h >> np.uint64(16)
    return np.uint64(200) + (i % np.uint64(64)) * np.uint64(48) + (h % np.uint64(16))


BASE = _base_table()


def sim_frame(n, width=WIDTH, height=HEIGHT):
    """Frame n of an acquisition as the simulator makes it (height x width)."""
    x = np.arange(width)[None, :]
    y = np.arange(height)[:, None]
    return BASE[(x + 7 * y + 13 * n) % P]


def first_row_frame_number(data, width, at_least):
    """The camera's frame number n >= at_least whose first row the Mono16
    frame data start with: cheap enough for large frames."""
    row = np.frombuffer(data, dtype="<u2", count=width).astype(np.uint64)
    x = np.arange(width)
    for n in range(at_least, at_least + P):
        if np.array_equal(row, BASE[(x + 13 * n) % P]):
            return n
    raise AssertionError(f"frame matches no simulator frame from {at_least}")


def camera_gaps(numbers):
    """The frames the camera lost among its frame numbers numbers (rising,
    counted from frame 1): the gaps a receiver sees."""
    return (numbers[0] - 1 if numbers else 0) + sum(b - a - 1 for a, b in zip(numbers, numbers[1:]))


def camera_frame_number(pixels, at_least):
    """The simulator's frame number n >= at_least whose pixels these are.

    The camera counts frames it had to drop too, so n can run ahead of the
    stream's frame number; the pixels must still match one n exactly.
    """
    for n in range(at_least, at_least + 200):
        if np.array_equal(pixels, sim_frame(n, pixels.shape[1], pixels.shape[0])):
            return n
    raise AssertionError(f"frame matches no simulator frame from {at_least}")
