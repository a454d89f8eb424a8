#!/usr/bin/python3
"""Receive lumrake's data stream and print one line per message.

Connects a ZeroMQ PULL socket to the data port. Every message has two
parts: a JSON header and the data. Frames are decompressed when their
header says lz4_compression (bitshuffle LZ4, element size from the
PixelEncoding) and can be saved as .npy files.

Needs Debian's python3 with python3-zmq, python3-numpy and bitshuffle:

    /usr/bin/python3 examples/receive.py localhost 22001 --save frames --once
"""
import argparse
import json
import os
import sys

import numpy as np
import zmq

# Bytes per pixel on the stream, by pixel encoding.
ELEMENT_SIZE = {"Mono8": 1, "Mono12Packed": 1, "Mono12": 2, "Mono16": 2, "Mono32": 4}
DTYPE = {1: np.dtype("u1"), 2: np.dtype("<u2"), 4: np.dtype("<u4")}


def frame_pixels(header, data):
    """The frame as a height x width array, or None with the reason why not."""
    meta = header["image_meta"]
    width, height = meta["width"], meta["height"]
    encoding = (header.get("detector_config") or {}).get("PixelEncoding")
    size = ELEMENT_SIZE.get(encoding)
    if size is None:
        return None, f"unknown PixelEncoding {encoding!r}"
    dtype = DTYPE[size]
    if meta.get("lz4_compression"):
        import bitshuffle  # only needed for compressed streams

        pixels = bitshuffle.decompress_lz4(np.frombuffer(data, dtype=np.uint8), (height, width), dtype)
        return pixels, None
    want = width * height * size
    if len(data) < want:
        return None, f"{len(data)} bytes, expected {want}"
    # Without row padding the camera's buffer comes as is; it may carry
    # bytes after the last row.
    return np.frombuffer(data[:want], dtype=dtype).reshape(height, width), None


def describe(header, data):
    """(kind, one-line description) of a message."""
    if "type" in header:
        return header["type"], f"{header['type']:<13} time {header.get('time')}  {len(data)} bytes"
    if header.get("image_meta") is None:
        return "end-of-series", f"{'end-of-series':<13} {len(data)} bytes"
    meta = header["image_meta"]
    compression = "lz4" if meta.get("lz4_compression") else "none"
    return "frame", (
        f"{'frame':<13} {header['frame_number']:>6}  {meta['width']}x{meta['height']}  "
        f"{len(data)} bytes  compression {compression}"
    )


def main(argv=None):
    parser = argparse.ArgumentParser(description="Receive and print lumrake's data stream.")
    parser.add_argument("host", nargs="?", default="localhost", help="lumrake host (default localhost)")
    parser.add_argument("port", nargs="?", type=int, default=22001, help="data port (default 22001)")
    parser.add_argument("--save", metavar="DIR", help="save every frame as DIR/frame_NNNNNN.npy")
    parser.add_argument("--once", action="store_true", help="stop after the first end-of-series message")
    args = parser.parse_args(argv)

    if args.save:
        os.makedirs(args.save, exist_ok=True)

    context = zmq.Context()
    socket = context.socket(zmq.PULL)
    socket.connect(f"tcp://{args.host}:{args.port}")
    try:
        while True:
            parts = socket.recv_multipart()
            header = json.loads(parts[0])
            data = parts[1] if len(parts) > 1 else b""
            kind, line = describe(header, data)
            if kind == "frame":
                pixels, problem = frame_pixels(header, data)
                if problem:
                    line += f"  ({problem})"
                elif args.save:
                    path = os.path.join(args.save, f"frame_{header['frame_number']:06d}.npy")
                    np.save(path, pixels)
                    line += f"  -> {path}"
            print(line, flush=True)
            if kind == "end-of-series" and args.once:
                return 0
    except KeyboardInterrupt:
        return 0
    finally:
        socket.close(linger=0)
        context.term()


if __name__ == "__main__":
    sys.exit(main())
