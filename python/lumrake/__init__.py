"""lumrake from Python: control the service, receive its stream, read its
recordings.

    import lumrake
    client = lumrake.Client("http://localhost:22000")
    with lumrake.Stream("tcp://localhost:22001") as stream:
        stream.wait_connected()
        client.acquire(100, rate=20, wait=False)
        for frame in stream:           # the frames of one series
            frame.pixels               # a (height, width) numpy array
        stream.end.frames              # the series' counts

    series = lumrake.open_series("series_000001.h5")

Pure Python on Debian's python3-zmq, python3-numpy, bitshuffle and
python3-h5py; the HTTP client needs only the standard library.
"""
from .client import KEEP, AcquisitionError, Client, HTTPError
from .frames import Frame, FrameError, Heartbeat, Message, SeriesEnd, SeriesStart
from .memory import keep_large_blocks
from .series import Series, open_series
from .stream import FrameGap, Gap, Stream, StreamError

__all__ = ["Client", "HTTPError", "AcquisitionError", "KEEP", "Stream", "Frame", "FrameError", "Heartbeat",
           "Message", "SeriesEnd", "SeriesStart", "FrameGap", "Gap", "StreamError", "Series", "open_series",
           "keep_large_blocks"]
