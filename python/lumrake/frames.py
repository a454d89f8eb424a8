"""The messages of lumrake's data stream, and a frame's pixels as an array.

Every message has two parts: a JSON header and the data. A frame's data are
its pixel rows (little-endian, without the camera's row padding), or with
lz4_compression a bitshuffle-LZ4 stream of them.
"""
import ctypes
import os
import struct
import threading

import numpy as np

__all__ = ["Message", "Frame", "SeriesStart", "SeriesEnd", "Heartbeat", "FrameError", "parse"]

# Bytes per pixel on the stream and the array type, by pixel encoding.
DTYPES = {"Mono8": np.dtype("u1"), "Mono12": np.dtype("<u2"), "Mono16": np.dtype("<u2"), "Mono32": np.dtype("<u4")}


class FrameError(ValueError):
    """A frame whose data cannot be made into an array; says why."""


class Message:
    """A message of the stream: kind, its header (a dict) and data (bytes-like)."""

    kind = "message"

    def __init__(self, header, data=b""):
        self.header = header
        self.data = data
        if type(self) is Message:
            self.kind = str(header.get("type", "message"))

    def __repr__(self):
        return f"<lumrake {self.kind} {self.header!r:.120}>"


class Heartbeat(Message):
    """Sent by `serve -heartbeat` when nothing else was sent for a while."""

    kind = "heartbeat"

    @property
    def time(self):
        """Nanoseconds since 1970."""
        return self.header.get("time")


class SeriesStart(Message):
    """The start message of a series, on a stream that sends them."""

    kind = "start"

    @property
    def series_id(self):
        return self.header.get("series_id")

    @property
    def series_unique_id(self):
        return self.header.get("series_unique_id")

    @property
    def frame_count(self):
        return self.header.get("frame_count")

    @property
    def image_meta(self):
        return self.header.get("image_meta")

    @property
    def place(self):
        """(receiver_index, receivers, receiver_block) when the service deals
        the frames among several receivers (serve -receivers), else None."""
        place = tuple(self.header.get(k) for k in ("receiver_index", "receivers", "receiver_block"))
        if all(isinstance(v, int) and not isinstance(v, bool) for v in place) and \
                place[1] > 1 and place[2] >= 1 and 0 <= place[0] < place[1]:
            return place
        return None


def receiver_of(number, receivers, block):
    """The receiver (0 to receivers - 1) that serve -receivers deals frame
    number (from 1) to: ((number - 1) div block) mod receivers."""
    return ((number - 1) // block) % receivers


def next_own(after, place):
    """The first frame number after `after` that is receiver place[0]'s."""
    index, receivers, block = place
    n = after + 1
    if receiver_of(n, receivers, block) == index:
        return n
    cycle_block = (n - 1) // block
    cycle_block += (index - cycle_block) % receivers
    return cycle_block * block + 1


class SeriesEnd(Message):
    """The end of a series, with its counts.

    frames: frames received in this series; frames_sent, frames_lost: the
    service's own counts when the stream carries them (else None); gaps:
    the gaps in frame numbers seen in this series (Gap); start: the series'
    start message when the stream sends one.
    """

    kind = "end-of-series"

    def __init__(self, header, data=b"", frames=0, gaps=(), start=None, series_id=None):
        super().__init__(header, data)
        self.frames = frames
        self.gaps = list(gaps)
        self.start = start
        self._series_id = series_id

    @property
    def frames_sent(self):
        return self.header.get("frames_sent")

    @property
    def receiver_frames_sent(self):
        """With several receivers: the frames of the series sent to this one."""
        return self.header.get("receiver_frames_sent")

    @property
    def frames_lost(self):
        return self.header.get("frames_lost")

    @property
    def series_id(self):
        return self.header.get("series_id", self._series_id)

    def __repr__(self):
        return (f"<lumrake end-of-series: {self.frames} frames received, frames_sent {self.frames_sent}, "
                f"frames_lost {self.frames_lost}, {len(self.gaps)} gaps>")


_omp = threading.local()


def limit_openmp(threads):
    """Has OpenMP (bitshuffle's decompression) use threads threads for the
    parallel regions this thread starts: with 1, no worker threads spin
    between frames. Does nothing where libgomp is not loaded."""
    if threads is None or getattr(_omp, "threads", None) == threads:
        return
    try:
        gomp = ctypes.CDLL("libgomp.so.1", mode=os.RTLD_NOLOAD)
        gomp.omp_set_num_threads.argtypes = [ctypes.c_int]
        gomp.omp_set_num_threads(int(threads))
    except (OSError, AttributeError):
        pass
    _omp.threads = threads


def default_block_elements(element_size):
    """bitshuffle's default block, in elements, for element_size bytes."""
    return max(8192 // element_size // 8 * 8, 128)


def check_lz4_stream(data, count, element_size):
    """None when data are a whole bitshuffle-LZ4 stream of count elements
    (length-prefixed blocks, then the last count % 8 elements as they are),
    else the reason why not."""
    block = default_block_elements(element_size)
    blocks = count // block + (1 if count % block // 8 else 0)
    tail = count % 8 * element_size
    size = len(data)
    at = 0
    unpack = struct.Struct(">I").unpack_from
    for b in range(blocks):
        if size - at < 4:
            return f"compressed data end inside block {b + 1} of {blocks} ({size} bytes)"
        (length,) = unpack(data, at)
        at += 4
        if length > size - at:
            return f"compressed data end inside block {b + 1} of {blocks} ({size} bytes)"
        at += length
    if size - at != tail:
        return f"compressed data are {size} bytes, their blocks end at {at} and {tail} bytes should follow"
    return None


class Frame(Message):
    """A frame: header, data and, as pixels, a height x width array.

    number is the frame number (from 1 in each series); series_id,
    timestamp_frame when the stream carries them (else None). stray is True
    for a late frame of a series that had already ended when it came (a
    Stream neither yields nor counts it in the series it is in).
    """

    kind = "frame"

    def __init__(self, header, data, decompress_threads=1):
        super().__init__(header, data)
        self.number = header.get("frame_number")
        meta = header.get("image_meta")
        self.image_meta = meta if isinstance(meta, dict) else {}
        self._threads = decompress_threads
        self._pixels = None
        self.stray = False

    def __repr__(self):
        lz4 = " lz4" if self.compressed else ""
        return f"<lumrake frame {self.number} {self.width}x{self.height} {self.encoding}{lz4}>"

    @property
    def width(self):
        return self.image_meta.get("width")

    @property
    def height(self):
        return self.image_meta.get("height")

    @property
    def compressed(self):
        return bool(self.image_meta.get("lz4_compression"))

    @property
    def encoding(self):
        return (self.header.get("detector_config") or {}).get("PixelEncoding")

    @property
    def series_id(self):
        return self.header.get("series_id")

    @property
    def timestamp_clock(self):
        return self.image_meta.get("timestamp_clock")

    @property
    def timestamp_system(self):
        return self.image_meta.get("timestamp_system")

    @property
    def timestamp_frame(self):
        return self.image_meta.get("timestamp_frame", self.header.get("timestamp_frame"))

    @property
    def receiver_config(self):
        return self.header.get("receiver_config")

    @property
    def detector_config(self):
        return self.header.get("detector_config")

    @property
    def user_image_appendix(self):
        return self.header.get("user_image_appendix", "")

    @property
    def pixels(self):
        """The frame as a (height, width) array of uint8, uint16 or uint32.

        Uncompressed, the array is a read-only view of the received message
        (no copy; .copy() it to change it); compressed, a new array.
        Raises FrameError when the header or the data do not make a frame."""
        if self._pixels is None:
            self._pixels = self._decode()
        return self._pixels

    def _decode(self):
        width, height = self.width, self.height
        if not isinstance(width, int) or not isinstance(height, int) or width < 0 or height < 0:
            raise FrameError(f"frame {self.number}: no width and height in image_meta")
        dtype = DTYPES.get(self.encoding)
        if dtype is None:
            raise FrameError(f"unknown PixelEncoding {self.encoding!r}")
        count = width * height
        if self.compressed:
            problem = check_lz4_stream(self.data, count, dtype.itemsize)
            if problem:
                raise FrameError(problem)
            import bitshuffle  # only needed for compressed streams

            limit_openmp(self._threads)
            try:
                return bitshuffle.decompress_lz4(np.frombuffer(self.data, dtype=np.uint8), (height, width), dtype)
            except (ValueError, RuntimeError) as e:
                raise FrameError(f"could not decompress: {e}") from None
        want = count * dtype.itemsize
        if len(self.data) < want:
            raise FrameError(f"{len(self.data)} bytes, expected {want}")
        # The data may carry bytes after the last row (a camera buffer sent as is).
        return np.frombuffer(self.data, dtype=dtype, count=count).reshape(height, width)


def parse(header, data, decompress_threads=1):
    """The message of a decoded header (a dict) and its data, by kind. The
    end of a series comes without its counts, which the stream adds."""
    kind = header.get("type")
    if kind == "heartbeat":
        return Heartbeat(header, data)
    if kind == "start":
        return SeriesStart(header, data)
    if kind is not None:
        return Message(header, data)
    number = header.get("frame_number")
    if not isinstance(number, int) or isinstance(number, bool):
        return Message(header, data)
    if number == 0 and header.get("image_meta") is None:
        return SeriesEnd(header, data)
    return Frame(header, data, decompress_threads)
