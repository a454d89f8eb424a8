"""A receiver of lumrake's data port: the frames of each series as arrays."""
import collections
import json
import time

from . import memory
from .frames import Frame, SeriesEnd, SeriesStart, next_own, parse

__all__ = ["Stream", "Gap", "FrameGap", "StreamError"]

WARM_BYTES = 128 * 1024 * 1024


class StreamError(ValueError):
    """A message that is not one of the stream's: says why; parts holds the
    message as received."""

    def __init__(self, reason, parts):
        super().__init__(reason)
        self.parts = parts


class Gap:
    """Frames missing from a series: after frame `after` (0 before the first)
    came frame `got`; got is None when the series ended short of the frames
    the service sent (then `sent` says how many it sent)."""

    def __init__(self, after, got, series_id=None, sent=None):
        self.after = after
        self.got = got
        self.series_id = series_id
        self.sent = sent

    @property
    def missing(self):
        """How many frames are missing (0 for one that came out of order)."""
        last = self.sent if self.got is None else self.got - 1
        return max(0, last - self.after)

    def __str__(self):
        series = f" of series {self.series_id}" if self.series_id is not None else ""
        if self.got is None:
            return f"series{series} ended after frame {self.after}, but {self.sent} frames were sent"
        if self.got <= self.after:
            return f"frame {self.got}{series} came after frame {self.after}"
        return f"frame {self.got}{series} came after frame {self.after}: {self.missing} missing"

    def __repr__(self):
        return f"<lumrake gap: {self}>"

    def __eq__(self, other):
        return isinstance(other, Gap) and (self.after, self.got, self.series_id, self.sent) == (
            other.after, other.got, other.series_id, other.sent)


class FrameGap(Exception):
    """A gap in a series' frame numbers, raised with gaps="raise". gap says
    where; message is the message that showed it (the frame that came, or
    the end of the series), so nothing is lost. The stream goes on from
    there."""

    def __init__(self, gap, message):
        super().__init__(str(gap))
        self.gap = gap
        self.message = message


class _Series:
    """What the stream knows of the series it is in."""

    def __init__(self, start=None):
        self.start = start
        self.series_id = start.series_id if start is not None else None
        self.last = 0  # the last frame number received
        self.frames = 0
        self.gaps = []


class Stream:
    """A ZeroMQ PULL socket on lumrake's data port (e.g.
    "tcp://localhost:22001", or "host:port").

    Iterating gives the frames of one series (Frame: .pixels, .header,
    .number, …) and ends at its end-of-series message, which is then in
    .end (SeriesEnd: .frames, .frames_sent, .frames_lost, .gaps); iterate
    again for the next series. .start holds the series' start message when
    the stream sends them. receive() gives every message, heartbeats too.

    gaps: "raise" raises FrameGap when a frame number is not the one after
    the last (the first frame of a series must be 1, and a series that ends
    short of the frames_sent its end message counts is one too); "report"
    only adds them to .gaps and to the series' end. timeout: seconds to wait
    for a message before TimeoutError (None waits for ever).

    Before its socket the stream sets glibc's thresholds for large frames
    (memory.keep_large_blocks, once per process; tune_memory=False leaves
    them), and decompresses with decompress_threads OpenMP threads (1 keeps
    bitshuffle's threads from spinning between frames; None leaves OpenMP
    as it is).
    """

    def __init__(self, address="tcp://localhost:22001", *, gaps="raise", timeout=None, decompress_threads=1,
                 tune_memory=True, warm_bytes=WARM_BYTES):
        if gaps not in ("raise", "report"):
            raise ValueError(f'gaps must be "raise" or "report", not {gaps!r}')
        if "://" not in address:
            address = "tcp://" + address
        self.address = address
        self.gaps_mode = gaps
        self.timeout = timeout
        self.decompress_threads = decompress_threads
        self.gaps = []
        self.start = None
        self.end = None
        self._series = _Series()
        self._ended = collections.deque(maxlen=16)  # ids of the series that ended last
        self.stray = 0  # frames of series that had ended when they came
        self._connected = False
        if tune_memory:
            memory.keep_large_blocks(warm_bytes)
        import zmq  # after the malloc settings: the context's I/O thread takes its heap then

        self._zmq = zmq
        self._context = zmq.Context()
        self._socket = self._context.socket(zmq.PULL)
        # The connection is made once the ZeroMQ handshake is done, as the
        # service counts receivers; without that event, once TCP connects.
        self._ready_event = getattr(zmq, "EVENT_HANDSHAKE_SUCCEEDED", zmq.EVENT_CONNECTED)
        self._monitor = self._socket.get_monitor_socket(self._ready_event | zmq.EVENT_DISCONNECTED)
        self._socket.connect(address)

    def __repr__(self):
        return f"lumrake.Stream({self.address!r})"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        """Closes the socket, dropping messages not yet received."""
        if self._socket is None:
            return
        try:
            self._socket.disable_monitor()
        except self._zmq.ZMQError:
            pass
        self._monitor.close(linger=0)
        self._socket.close(linger=0)
        self._context.term()
        self._socket = None

    # --- the connection ---

    def _events(self, timeout_ms):
        """Reads the monitor's events, waiting up to timeout_ms for the first."""
        from zmq.utils.monitor import recv_monitor_message

        while self._monitor.poll(timeout_ms):
            event = recv_monitor_message(self._monitor)["event"]
            if event == self._ready_event:
                self._connected = True
            elif event == self._zmq.EVENT_DISCONNECTED:
                self._connected = False
            timeout_ms = 0

    @property
    def connected(self):
        """Whether the connection to the data port is made now."""
        self._check_open()
        self._events(0)
        return self._connected

    def wait_connected(self, timeout=10.0):
        """Waits until the connection to the data port is made (ZeroMQ's
        socket monitor says so). Raises TimeoutError after timeout seconds
        (None waits for ever).
        The service counts the receiver a moment later: before POST /arm,
        Client.wait_receivers waits for that."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self.connected:
            if deadline is None:
                self._events(1000)
                continue
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no connection to {self.address} within {timeout} s")
            self._events(max(1, int(left * 1000)))

    def _check_open(self):
        if self._socket is None:
            raise ValueError("the stream is closed")

    # --- messages ---

    def receive(self, timeout=None):
        """The next message of the stream: a Frame, SeriesStart, SeriesEnd
        (with its counts), Heartbeat or other Message. timeout (default the
        stream's) raises TimeoutError when none comes; a malformed message
        raises StreamError, a gap FrameGap (with gaps="raise")."""
        self._check_open()
        timeout = self.timeout if timeout is None else timeout
        if timeout is not None and not self._socket.poll(int(timeout * 1000)):
            raise TimeoutError(f"no message from {self.address} within {timeout} s")
        # Without copy the data stay in ZeroMQ's buffer: no second copy of a frame.
        parts = self._socket.recv_multipart(copy=False)
        try:
            header = json.loads(parts[0].bytes)
        except ValueError as e:
            raise StreamError(f"header is not JSON: {e}", parts) from None
        if not isinstance(header, dict):
            raise StreamError(f"header is not a JSON object: {parts[0].bytes[:80]!r}", parts)
        data = parts[1].buffer if len(parts) > 1 else b""
        message = parse(header, data, self.decompress_threads)
        return self._follow(message)

    def _gap(self, gap, message):
        self._series.gaps.append(gap)
        self.gaps.append(gap)
        if self.gaps_mode == "raise":
            raise FrameGap(gap, message)

    def _follow(self, message):
        """Keeps track of the series and its frame numbers."""
        series = self._series
        if isinstance(message, SeriesStart):
            self._series = _Series(message)
            self.start = message
            self.end = None
        elif isinstance(message, Frame):
            if series.frames == 0 and series.start is None:
                self.start = None
                self.end = None
            number, series_id = message.number, message.series_id
            if series_id is not None and series_id != series.series_id and (
                    series_id in self._ended or (series.series_id is not None and series_id < series.series_id)):
                # A late frame of a series that has ended (ids rise from one
                # series to the next): not part of this one.
                message.stray = True
                self.stray += 1
                return message
            if series_id is not None and series.series_id not in (None, series_id):
                # Another series without an end of the last one: that one ended
                # on a frame we never saw.
                series = self._series = _Series()
            if series_id is not None:
                series.series_id = series_id
            after = series.last
            series.frames += 1
            series.last = number
            place = series.start.place if series.start is not None else None
            expected = next_own(after, place) if place else after + 1
            if number != expected:
                self._gap(Gap(after, number, series.series_id), message)
        elif isinstance(message, SeriesEnd):
            message.frames = series.frames
            message.gaps = series.gaps
            message.start = series.start
            message._series_id = series.series_id
            self.end = message
            if series.series_id is not None:
                self._ended.append(series.series_id)
            self._series = _Series()
            sent = message.frames_sent
            place = series.start.place if series.start is not None else None
            own = message.receiver_frames_sent
            if place and isinstance(own, int) and not isinstance(own, bool):
                if series.frames < own:
                    gap = Gap(series.last, None, message.series_id, sent)
                    message.gaps.append(gap)
                    self.gaps.append(gap)
                    if self.gaps_mode == "raise":
                        raise FrameGap(gap, message)
            elif isinstance(sent, int) and series.last < sent:
                gap = Gap(series.last, None, message.series_id, sent)
                message.gaps.append(gap)
                self.gaps.append(gap)
                if self.gaps_mode == "raise":
                    raise FrameGap(gap, message)
        return message

    def __iter__(self):
        """The frames of the series, to its end (then in .end)."""
        while True:
            message = self.receive()
            if isinstance(message, Frame) and not message.stray:
                yield message
            elif isinstance(message, SeriesEnd):
                return
