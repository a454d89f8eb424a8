"""lumrake.Stream: the frames of real series from `lumrake serve` on the
simulated camera, and hand-made streams from a PUSH socket of the test's
own for what the service does not send (gaps, the start message, series ids,
malformed messages)."""
import json
import os
import subprocess
import sys
import textwrap

import bitshuffle
import numpy as np
import pytest
import zmq

import lumrake
from conftest import ROOT, free_port
from test_serve_support import HEIGHT, TRIGGERED, WIDTH, sim_frame

DTYPES = {"Mono16": np.uint16, "Mono32": np.uint32}


@pytest.mark.parametrize("encoding", ["Mono16", "Mono32"])
@pytest.mark.parametrize("lz4", [False, True], ids=["raw", "lz4"])
def test_series_from_the_service_are_the_cameras_frames(service, encoding, lz4):
    svc = service()
    c = lumrake.Client(f"http://127.0.0.1:{svc.control}")
    frames = 3
    c.configure(TRIGGERED + [("PixelEncoding", encoding), ("CycleMode", "Fixed"), ("FrameCount", frames)], lz4=lz4,
                receiver={"run": 1})
    c.appendix = "note"
    with lumrake.Stream(f"tcp://127.0.0.1:{svc.data}", timeout=20) as stream:
        stream.wait_connected(10)
        c.wait_receivers(1)
        c.arm()
        series = iter(stream)
        for n in range(1, frames + 1):
            # One frame at a time: none is lost however busy the machine is.
            c.commands(["SoftwareTrigger"])
            frame = next(series)
            assert (frame.number, frame.compressed, frame.encoding) == (n, lz4, encoding)
            pixels = frame.pixels
            assert pixels.shape == (HEIGHT, WIDTH) and pixels.dtype == DTYPES[encoding]
            np.testing.assert_array_equal(pixels, sim_frame(n).astype(DTYPES[encoding]))
            # Uncompressed pixels are the received message itself, not a copy.
            assert np.shares_memory(pixels, np.frombuffer(frame.data, np.uint8)) == (not lz4)
            assert frame.receiver_config == {"run": 1} and frame.user_image_appendix == "note"
            assert isinstance(frame.timestamp_clock, int) and isinstance(frame.timestamp_system, int)
            assert frame.series_id is None and frame.timestamp_frame is None  # this service sends none
        with pytest.raises(StopIteration):
            next(series)
        end = stream.end
        assert (end.frames, end.gaps, end.frames_sent, end.frames_lost) == (frames, [], None, None)
        assert stream.gaps == []
    c.wait("IDLE", timeout=10)


# --- hand-made streams ---


class Pusher:
    """The data port of a service that sends what the test says."""

    def __init__(self, port=None):
        self.context = zmq.Context()
        self.socket = self.context.socket(zmq.PUSH)
        self.port = port or free_port()
        self.socket.bind(f"tcp://127.0.0.1:{self.port}")
        self.address = f"tcp://127.0.0.1:{self.port}"

    def send(self, *parts):
        self.socket.send_multipart([p if isinstance(p, bytes) else json.dumps(p).encode() for p in parts])

    def frame(self, n, pixels=None, lz4=False, encoding="Mono16", **extra):
        pixels = sim_frame(n, 8, 4).astype("<u2" if encoding != "Mono32" else "<u4") if pixels is None else pixels
        header = {"frame_number": n, "image_meta": {"height": pixels.shape[0], "width": pixels.shape[1],
                                                     "lz4_compression": lz4, "timestamp_clock": n,
                                                     "timestamp_system": n},
                  "receiver_config": None, "detector_config": {"PixelEncoding": encoding}}
        for key, value in extra.items():
            (header["image_meta"] if key == "timestamp_frame" else header)[key] = value
        data = bitshuffle.compress_lz4(pixels).tobytes() if lz4 else pixels.tobytes()
        self.send(header, data)

    def end(self, **counts):
        header = {"frame_number": 0, "image_meta": None, "receiver_config": None, "detector_config": {}}
        self.send(dict(header, **counts), b"")

    def close(self):
        self.socket.close(linger=0)
        self.context.term()


@pytest.fixture
def pushed():
    """(pusher, stream connected to it)"""
    pusher = Pusher()
    stream = lumrake.Stream(pusher.address, gaps="report", timeout=20)
    stream.wait_connected(10)
    yield pusher, stream
    stream.close()
    pusher.close()


def test_wait_connected_waits_for_the_connection(tmp_path):
    port = free_port()
    with lumrake.Stream(f"127.0.0.1:{port}") as stream:
        assert stream.address == f"tcp://127.0.0.1:{port}"
        with pytest.raises(TimeoutError):
            stream.wait_connected(0.3)
        assert not stream.connected
        pusher = Pusher(port)
        try:
            stream.wait_connected(10)  # ZeroMQ connects again on its own
            assert stream.connected
        finally:
            pusher.close()


# Each case: what the service sends (frame numbers, or ("end", counts), or
# ("start", series_id)), then the gaps that shows, as (after, got, sent).
GAP_CASES = {
    "none": ([1, 2, 3, ("end", {})], []),
    "missing in the middle": ([1, 2, 5, 6, ("end", {})], [(2, 5, None)]),
    "connected mid-series": ([4, 5, ("end", {})], [(0, 4, None)]),
    "out of order": ([1, 3, 2, ("end", {})], [(1, 3, None), (3, 2, None)]),
    "the last frames missing": ([1, 2, ("end", {"frames_sent": 4, "frames_lost": 0})], [(2, None, 4)]),
    "every frame sent came": ([1, 2, ("end", {"frames_sent": 2, "frames_lost": 1})], []),
    "two series": ([1, 2, ("end", {}), 1, 3, ("end", {})], [(1, 3, None)]),
}


def send_case(pusher, case):
    for item in case:
        if isinstance(item, int):
            pusher.frame(item)
        else:
            pusher.end(**item[1])


@pytest.mark.parametrize("case", GAP_CASES, ids=list(GAP_CASES))
@pytest.mark.parametrize("mode", ["raise", "report"])
def test_gaps_are_raised_or_reported_and_no_frame_is_lost(pushed, case, mode):
    pusher, stream = pushed
    stream.gaps_mode = mode
    sent, want = GAP_CASES[case]
    send_case(pusher, sent)
    ends = sum(1 for item in sent if not isinstance(item, int))
    numbers, raised, series_gaps = [], [], []
    while ends:
        try:
            message = stream.receive()
        except lumrake.FrameGap as e:
            raised.append(e.gap)
            message = e.message  # the message that showed the gap is not lost
        if isinstance(message, lumrake.Frame):
            numbers.append(message.number)
            np.testing.assert_array_equal(message.pixels, sim_frame(message.number, 8, 4))
        else:
            ends -= 1
            series_gaps += message.gaps
    assert numbers == [item for item in sent if isinstance(item, int)]
    gaps = [(g.after, g.got, g.sent) for g in stream.gaps]
    assert gaps == want
    assert series_gaps == stream.gaps
    assert [(g.after, g.got, g.sent) for g in raised] == (want if mode == "raise" else [])


def test_gap_text():
    assert str(lumrake.Gap(2, 5)) == "frame 5 came after frame 2: 2 missing"
    assert str(lumrake.Gap(3, 2, series_id=4)) == "frame 2 of series 4 came after frame 3"
    assert str(lumrake.Gap(2, None, sent=4)) == "series ended after frame 2, but 4 frames were sent"
    assert [lumrake.Gap(2, 5).missing, lumrake.Gap(3, 2).missing, lumrake.Gap(2, None, sent=4).missing] == [2, 0, 2]


def test_iteration_ends_with_the_series_and_raises_a_gap_in_it(pushed):
    pusher, stream = pushed
    stream.gaps_mode = "raise"
    for n in (1, 2, 4):
        pusher.frame(n)
    pusher.end()
    pusher.frame(1)
    pusher.end()
    got = []
    with pytest.raises(lumrake.FrameGap) as caught:
        for frame in stream:
            got.append(frame.number)
    assert got == [1, 2] and caught.value.message.number == 4
    assert str(caught.value) == "frame 4 came after frame 2: 1 missing"
    assert [f.number for f in stream] == []  # the rest of that series: its end
    assert stream.end.frames == 3 and len(stream.end.gaps) == 1
    assert [f.number for f in stream] == [1]  # the next series
    assert stream.end.frames == 1 and stream.end.gaps == []


def test_start_message_series_ids_and_frame_timestamps(pushed):
    pusher, stream = pushed
    meta = {"height": 4, "width": 8}
    pusher.send({"type": "heartbeat", "time": 5, "version": 1}, b"")
    pusher.send({"type": "start", "series_id": 7, "series_unique_id": "u-7", "frame_count": 2, "image_meta": meta},
                b"")
    pusher.frame(1, series_id=7, timestamp_frame=1001)
    pusher.frame(2, series_id=7, timestamp_frame=1002)
    pusher.end(frames_sent=2, frames_lost=0, series_id=7)
    # A series whose start and end did not come: its own id, numbered from 1.
    pusher.frame(1, series_id=8)
    pusher.frame(2, series_id=9)
    pusher.end()

    frames = list(stream)
    assert [(f.number, f.series_id, f.timestamp_frame) for f in frames] == [(1, 7, 1001), (2, 7, 1002)]
    assert (stream.start.series_id, stream.start.series_unique_id, stream.start.frame_count) == (7, "u-7", 2)
    assert stream.start.image_meta == meta
    end = stream.end
    assert (end.frames, end.frames_sent, end.frames_lost, end.series_id, end.gaps) == (2, 2, 0, 7, [])
    assert end.start is stream.start
    frames = list(stream)
    assert [(f.number, f.series_id) for f in frames] == [(1, 8), (2, 9)]
    assert stream.start is None and stream.end.series_id == 9
    assert [(g.after, g.got, g.series_id) for g in stream.end.gaps] == [(0, 2, 9)]


def test_a_late_frame_of_an_ended_series_is_stray(pushed):
    # Frames of series 7 that come after its end, one before and one inside
    # series 8: neither yielded nor counted in 8, and 8 keeps its frames.
    pusher, stream = pushed
    meta = {"height": 4, "width": 8}
    pusher.send({"type": "start", "series_id": 7, "frame_count": 1, "image_meta": meta}, b"")
    pusher.frame(1, series_id=7)
    pusher.end(frames_sent=2, frames_lost=0, series_id=7)
    pusher.frame(2, series_id=7)
    pusher.send({"type": "start", "series_id": 8, "frame_count": 2, "image_meta": meta}, b"")
    pusher.frame(1, series_id=8)
    pusher.frame(3, series_id=7)
    pusher.frame(2, series_id=8)
    pusher.end(frames_sent=2, frames_lost=0, series_id=8)

    stream.gaps_mode = "report"
    assert [f.number for f in stream] == [1]
    frames = list(stream)
    assert [(f.number, f.series_id) for f in frames] == [(1, 8), (2, 8)]
    end = stream.end
    assert (end.frames, end.series_id, end.gaps) == (2, 8, [])
    assert stream.stray == 2


def test_one_of_several_receivers_expects_only_its_own_frames(pushed):
    # Receiver 1 of 3 in blocks of 2 gets frames 3, 4, 9, 10, 15, ...: no gap
    # between them; a frame of its own that does not come is one.
    pusher, stream = pushed
    stream.gaps_mode = "report"
    meta = {"height": 4, "width": 8}
    place = {"receiver_index": 1, "receivers": 3, "receiver_block": 2}
    for series_id, numbers, own_sent, gaps in [
        (7, [3, 4, 9, 10, 15], 5, []),
        (8, [3, 9, 10], 4, [(3, 9), (10, None)]),
    ]:
        pusher.send({"type": "start", "series_id": series_id, "frame_count": 0, "image_meta": meta, **place}, b"")
        for n in numbers:
            pusher.frame(n, series_id=series_id)
        pusher.end(frames_sent=16, frames_lost=0, series_id=series_id, receiver_index=1,
                   receiver_frames_sent=own_sent)
        assert [f.number for f in stream] == numbers
        assert stream.start.place == (1, 3, 2)
        end = stream.end
        assert (end.frames, end.frames_sent, end.receiver_frames_sent) == (len(numbers), 16, own_sent)
        assert [(g.after, g.got) for g in end.gaps] == gaps


@pytest.mark.parametrize("place,after,want", [
    ((0, 1, 1), 5, 6),
    ((1, 3, 2), 0, 3),
    ((1, 3, 2), 4, 9),
    ((0, 3, 2), 1, 2),
    ((0, 3, 2), 2, 7),
    ((1, 2, 4), 12, 13),
])
def test_the_next_frame_of_a_receiver(place, after, want):
    assert lumrake.frames.next_own(after, place) == want
    assert lumrake.frames.receiver_of(want, place[1], place[2]) == place[0]


@pytest.mark.parametrize("members,place", [
    ({"receiver_index": 1, "receivers": 3, "receiver_block": 2}, (1, 3, 2)),
    ({"receiver_index": 0, "receivers": 1, "receiver_block": 1}, None),  # one receiver: no place
    ({"receiver_index": 2, "receivers": 2, "receiver_block": 4}, None),  # an index beyond the receivers
    ({"receiver_index": 0, "receivers": 2}, None),
    ({}, None),
])
def test_a_start_message_gives_the_receivers_place(members, place):
    assert lumrake.SeriesStart(dict({"type": "start"}, **members), b"").place == place


def test_messages_of_every_kind(pushed):
    pusher, stream = pushed
    pusher.send({"type": "heartbeat", "time": 17, "version": 1}, b"")
    pusher.send({"type": "news", "time": 18}, b"xy")
    pusher.send({"frame_number": "7"}, b"")
    heartbeat, other, odd = stream.receive(), stream.receive(), stream.receive()
    assert isinstance(heartbeat, lumrake.Heartbeat) and heartbeat.time == 17
    assert (type(other), other.kind, bytes(other.data)) == (lumrake.Message, "news", b"xy")
    assert (type(odd), odd.kind, odd.header) == (lumrake.Message, "message", {"frame_number": "7"})
    assert stream.gaps == []
    with pytest.raises(TimeoutError):
        stream.receive(timeout=0.1)


MALFORMED = {
    "header not JSON": ([b"{not json", b""], "header is not JSON"),
    "header not an object": ([b"[1, 2]", b""], "header is not a JSON object"),
}


@pytest.mark.parametrize("case", MALFORMED, ids=list(MALFORMED))
def test_a_malformed_message_raises_and_the_stream_goes_on(pushed, case):
    pusher, stream = pushed
    parts, reason = MALFORMED[case]
    pusher.send(*parts)
    pusher.frame(1)
    with pytest.raises(lumrake.StreamError, match=reason) as caught:
        stream.receive()
    assert [p.bytes for p in caught.value.parts] == parts
    assert stream.receive().number == 1


def frame_header(encoding="Mono16", lz4=False, width=8, height=4):
    return {"frame_number": 1, "image_meta": {"width": width, "height": height, "lz4_compression": lz4},
            "detector_config": {"PixelEncoding": encoding}}


PIXELS = sim_frame(1, 8, 4).astype("<u2")
COMPRESSED = bitshuffle.compress_lz4(PIXELS).tobytes()
BAD_FRAMES = {
    "short": (frame_header(), PIXELS.tobytes()[:-1], "63 bytes, expected 64"),
    "unknown encoding": (frame_header("Mono12Packed"), PIXELS.tobytes(), "unknown PixelEncoding 'Mono12Packed'"),
    "no size": ({"frame_number": 1, "image_meta": {"lz4_compression": False},
                 "detector_config": {"PixelEncoding": "Mono16"}}, b"", "no width and height"),
    "compressed cut short": (frame_header(lz4=True), COMPRESSED[:-3], "compressed data end inside block 1 of 1"),
    "compressed with bytes over": (frame_header(lz4=True), COMPRESSED + b"x", f"compressed data are "
                                   f"{len(COMPRESSED) + 1} bytes, their blocks end at {len(COMPRESSED)} and 0 bytes"),
    "compressed garbage": (frame_header(lz4=True), b"\x00\x00\x00\x08" + b"\xff" * 8, "could not decompress"),
}


@pytest.mark.parametrize("case", BAD_FRAMES, ids=list(BAD_FRAMES))
def test_a_frame_that_makes_no_array_says_why(pushed, case):
    pusher, stream = pushed
    header, data, reason = BAD_FRAMES[case]
    pusher.send(header, data)
    frame = stream.receive()
    with pytest.raises(lumrake.FrameError, match=reason):
        frame.pixels
    assert bytes(frame.data) == data


def test_a_frame_with_bytes_after_its_rows(pushed):
    pusher, stream = pushed
    pusher.send(frame_header(), PIXELS.tobytes() + b"padding")
    np.testing.assert_array_equal(stream.receive().pixels, PIXELS)


def run_python(code, env_extra=None, drop=()):
    env = {k: v for k, v in os.environ.items() if k not in drop and not k.startswith("MALLOC_")}
    env.update(env_extra or {})
    env["PYTHONPATH"] = str(ROOT / "python")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="OpenMP starts no threads on one core")
def test_decompression_starts_no_openmp_threads(tmp_path):
    # bitshuffle imported first, without OMP_NUM_THREADS: OpenMP would use
    # every core, and its threads spin between frames. The data are
    # compressed here, so that only decompressing starts threads there. The
    # second decompression runs in a thread of its own, as OpenMP's settings
    # and workers belong to the thread that starts a parallel region; no
    # thread ends meanwhile.
    pixels = np.arange(4096 * 64, dtype="<u2").reshape(64, 4096)
    (tmp_path / "frame").write_bytes(bitshuffle.compress_lz4(pixels).tobytes())
    code = f"""
        import os, threading, bitshuffle, numpy as np
        import lumrake
        from lumrake.frames import Frame
        pixels = np.arange(4096 * 64, dtype="<u2").reshape(64, 4096)
        data = open({str(tmp_path / "frame")!r}, "rb").read()
        header = {{"frame_number": 1, "image_meta": {{"width": 4096, "height": 64, "lz4_compression": True}},
                  "detector_config": {{"PixelEncoding": "Mono16"}}}}

        out = []

        def started(threads):
            before = len(os.listdir("/proc/self/task"))
            assert (Frame(header, data, decompress_threads=threads).pixels == pixels).all()
            out.append(len(os.listdir("/proc/self/task")) - before)

        started(1)
        t = threading.Thread(target=started, args=(None,))
        t.start()
        t.join()
        print(*out)
        """
    with_limit, without = map(int, run_python(code, drop=["OMP_NUM_THREADS"]).split())
    assert with_limit == 0
    assert without > 0  # what the limit prevents


def test_the_stream_keeps_large_blocks_in_the_heap():
    # glibc serves a frame-sized block from fresh pages (mmap) until the
    # stream's settings, and from the heap after them.
    code = """
        import ctypes, lumrake

        class Mallinfo2(ctypes.Structure):
            _fields_ = [(n, ctypes.c_size_t) for n in
                        "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

        libc = ctypes.CDLL(None)
        libc.mallinfo2.restype = Mallinfo2
        libc.malloc.restype = ctypes.c_void_p
        libc.malloc.argtypes = [ctypes.c_size_t]
        libc.free.argtypes = [ctypes.c_void_p]

        def mapped_for_a_frame():
            before = libc.mallinfo2().hblkhd
            block = libc.malloc(2560 * 2160 * 2)
            mapped = libc.mallinfo2().hblkhd - before
            libc.free(block)
            return mapped

        untuned = mapped_for_a_frame()
        stream = lumrake.Stream("tcp://127.0.0.1:1", warm_bytes=0)
        print(untuned, mapped_for_a_frame())
        stream.close()
        """
    untuned, tuned = map(int, run_python(code).split())
    assert untuned >= 2560 * 2160 * 2 and tuned == 0
