#!/usr/bin/python3
"""Receive lumrake's data stream and print one line per message.

Connects a ZeroMQ PULL socket to the data port and prints one line when the
connection is made ("connected     tcp://HOST:PORT"): a script can wait for
that line before POST /arm. Then one line per message. Frames are
decompressed when their header says lz4_compression and can be saved as
.npy files. On a stream with start messages (`serve -series-messages`), the
start of a series gives its ids, geometry and frame count, and its end the
service's counts next to the frames received.

Needs Debian's python3 with python3-zmq, python3-numpy and bitshuffle, and
the lumrake package: from a checkout it is found in python/ beside this
folder, else the installed one (python3-lumrake) is used.

    /usr/bin/python3 examples/receive.py localhost 22001 --save frames --once

The lumrake package's Stream sets glibc's malloc thresholds for large frames
before its socket, and keeps bitshuffle's OpenMP threads from spinning
between frames (see "The stream" in the README).
"""
import argparse
import os
import pathlib
import sys

CHECKOUT = pathlib.Path(__file__).resolve().parent.parent / "python"
if (CHECKOUT / "lumrake" / "__init__.py").is_file():
    sys.path.insert(0, str(CHECKOUT))

import numpy as np  # noqa: E402

import lumrake  # noqa: E402


def match(received, sent):
    """How the frames received compare with the frames_sent of the end."""
    if not isinstance(sent, int) or isinstance(sent, bool):
        return ""
    if received == sent:
        return ", as sent"
    if received < sent:
        return f", {sent - received} fewer than sent"
    return f", {received - sent} more than sent"


def describe(message):
    """One line for a message."""
    if isinstance(message, lumrake.Frame):
        compression = "lz4" if message.compressed else "none"
        return (f"{'frame':<13} {message.number:>6}  {message.width}x{message.height}  "
                f"{len(message.data)} bytes  compression {compression}")
    if isinstance(message, lumrake.SeriesEnd):
        line = f"{'end-of-series':<13} {len(message.data)} bytes"
        if message.frames_sent is not None:
            lost = "unknown" if message.frames_lost is None else message.frames_lost
            line += f"  frames_sent {message.frames_sent}  frames_lost {lost}  received {message.frames}"
            line += match(message.frames, message.frames_sent)
        return line
    if isinstance(message, lumrake.SeriesStart):
        meta = message.image_meta if isinstance(message.image_meta, dict) else {}
        compression = "lz4" if meta.get("lz4_compression") else "none"
        count = message.frame_count
        frames = f"{count} frames" if count else "no fixed frame count"
        return (f"{'start':<13} series {message.series_id}  {message.series_unique_id}  "
                f"{meta.get('width')}x{meta.get('height')}  {meta.get('encoding')}  compression {compression}  "
                f"{frames}")
    return f"{message.kind:<13} time {message.header.get('time')}  {len(message.data)} bytes"


def main(argv=None):
    parser = argparse.ArgumentParser(description="Receive and print lumrake's data stream.")
    parser.add_argument("host", nargs="?", default="localhost", help="lumrake host (default localhost)")
    parser.add_argument("port", nargs="?", type=int, default=22001, help="data port (default 22001)")
    parser.add_argument("--save", metavar="DIR", help="save every frame as DIR/frame_NNNNNN.npy")
    parser.add_argument("--once", action="store_true", help="stop after the first end-of-series message")
    args = parser.parse_args(argv)

    if args.save:
        os.makedirs(args.save, exist_ok=True)

    host = f"[{args.host}]" if ":" in args.host else args.host
    with lumrake.Stream(f"tcp://{host}:{args.port}", gaps="report") as stream:
        try:
            stream.wait_connected(timeout=None)
            print(f"{'connected':<13} {stream.address}", flush=True)
            while True:
                try:
                    message = stream.receive()
                except lumrake.StreamError as e:
                    print(f"{'malformed':<13} {e}", flush=True)
                    continue
                line = describe(message)
                if isinstance(message, lumrake.Frame):
                    try:
                        pixels = message.pixels
                    except lumrake.FrameError as e:
                        line += f"  ({e})"
                    else:
                        if args.save:
                            path = os.path.join(args.save, f"frame_{message.number:06d}.npy")
                            np.save(path, pixels)
                            line += f"  -> {path}"
                if isinstance(message, (lumrake.Frame, lumrake.SeriesEnd)) and stream.gaps:
                    line += "".join(f"  (gap: {gap})" for gap in stream.gaps)
                    stream.gaps.clear()
                print(line, flush=True)
                if isinstance(message, lumrake.SeriesEnd) and args.once:
                    return 0
        except KeyboardInterrupt:
            return 0


if __name__ == "__main__":
    sys.exit(main())
