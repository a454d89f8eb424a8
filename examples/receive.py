#!/usr/bin/python3
"""Receive lumrake's data stream and print one line per message.

Connects a ZeroMQ PULL socket to the data port. Every message has two
parts: a JSON header and the data. Frames are decompressed when their
header says lz4_compression (bitshuffle LZ4, element size from the
PixelEncoding) and can be saved as .npy files.

Needs Debian's python3 with python3-zmq, python3-numpy and bitshuffle:

    /usr/bin/python3 examples/receive.py localhost 22001 --save frames --once

Full frames are large (11 MB at 2560x2160 Mono16), and two settings keep a
receiver from falling behind on them:

- glibc serves blocks that large with fresh pages (mmap), or returns them to
  the system when they are freed, so every frame that ZeroMQ receives first
  pays for faulting its pages in: tens of milliseconds per frame on a virtual
  machine. keep_large_blocks() below tells glibc to keep them, in one heap
  for every thread (ZeroMQ's I/O thread included), and writes some of that
  heap once before the stream starts; in a program that cannot call
  mallopt, set MALLOC_MMAP_THRESHOLD_=33554432
  MALLOC_TRIM_THRESHOLD_=1073741824 MALLOC_TOP_PAD_=67108864
  MALLOC_ARENA_MAX=1 in its environment.
- bitshuffle decompresses with OpenMP threads that spin between frames,
  taking a core from the rest; OMP_NUM_THREADS=1 (set below unless the
  environment sets it) keeps decompression on the calling thread.
"""
import argparse
import ctypes
import json
import os
import sys

# Read by OpenMP when bitshuffle is first imported.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import zmq  # noqa: E402

# glibc's mallopt parameters.
M_TRIM_THRESHOLD, M_TOP_PAD, M_MMAP_THRESHOLD, M_ARENA_MAX = -1, -2, -3, -8


def keep_large_blocks(warm_bytes=128 * 1024 * 1024):
    """Lets glibc reuse the pages of freed frames instead of faulting in new
    ones: frames come from the heap (not mmap), one heap for every thread,
    and the heap is not trimmed. Then writes warm_bytes of that heap in
    frame-sized blocks and frees them, so that the first frames land on
    pages already faulted in too. Call it before the first ZeroMQ socket
    (its I/O thread must not have its own heap yet). Does nothing where the
    C library has no mallopt."""
    try:
        libc = ctypes.CDLL(None)
        mallopt, malloc, free = libc.mallopt, libc.malloc, libc.free
    except (OSError, AttributeError):
        return
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024)  # glibc's largest; a frame is below it
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024)
    mallopt(M_TOP_PAD, 64 * 1024 * 1024)
    mallopt(M_ARENA_MAX, 1)
    malloc.restype = ctypes.c_void_p
    free.argtypes = [ctypes.c_void_p]
    block = 2560 * 2160 * 2
    blocks = []
    for _ in range(max(0, warm_bytes // block)):
        address = malloc(block)
        if not address:
            break
        ctypes.memset(address, 1, block)
        blocks.append(address)
    for address in blocks:
        free(address)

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

    keep_large_blocks()
    context = zmq.Context()
    socket = context.socket(zmq.PULL)
    socket.connect(f"tcp://{args.host}:{args.port}")
    try:
        while True:
            # Without copy the data stay in ZeroMQ's buffer: no second 11 MB copy.
            parts = socket.recv_multipart(copy=False)
            header = json.loads(parts[0].bytes)
            data = parts[1].buffer if len(parts) > 1 else b""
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
