"""glibc's malloc settings for a receiver of large frames.

ZeroMQ allocates every message it receives; glibc serves blocks as large as
a frame (11 MB at 2560x2160 Mono16) with fresh pages from the system, or
gives them back when they are freed, so each frame first pays for faulting
its pages in. keep_large_blocks() tells glibc to keep that memory, in one
heap shared by every thread (ZeroMQ's I/O thread included), and writes some
of it once so that the first frames land on pages already faulted in.
"""
import ctypes
import os
import threading

__all__ = ["keep_large_blocks"]

# glibc's mallopt parameters, the values the README gives, and the
# environment variables that set the same at start-up.
M_TRIM_THRESHOLD, M_TOP_PAD, M_MMAP_THRESHOLD, M_ARENA_MAX = -1, -2, -3, -8
SETTINGS = [
    (M_MMAP_THRESHOLD, 32 * 1024 * 1024, "MALLOC_MMAP_THRESHOLD_"),  # glibc's largest; a frame is below it
    (M_TRIM_THRESHOLD, 1024 * 1024 * 1024, "MALLOC_TRIM_THRESHOLD_"),
    (M_TOP_PAD, 64 * 1024 * 1024, "MALLOC_TOP_PAD_"),
    (M_ARENA_MAX, 1, "MALLOC_ARENA_MAX"),
]
FULL_FRAME_BYTES = 2560 * 2160 * 2

_lock = threading.Lock()
_done = False


def keep_large_blocks(warm_bytes=128 * 1024 * 1024, block_bytes=FULL_FRAME_BYTES):
    """Sets glibc's thresholds (those not already set in the environment)
    and writes warm_bytes of heap in blocks of block_bytes, then frees them.
    Call it before the process's first ZeroMQ socket: ZeroMQ's I/O thread
    must not have a heap of its own yet. The first call does the work; later
    ones do nothing. Returns whether the thresholds are set (False where the
    C library has no mallopt)."""
    global _done
    with _lock:
        if _done:
            return True
        try:
            libc = ctypes.CDLL(None)
            mallopt, malloc, free = libc.mallopt, libc.malloc, libc.free
        except (OSError, AttributeError):
            return False
        mallopt.argtypes = [ctypes.c_int, ctypes.c_int]
        for param, value, variable in SETTINGS:
            if not os.environ.get(variable):
                mallopt(param, value)
        malloc.restype = ctypes.c_void_p
        malloc.argtypes = [ctypes.c_size_t]
        free.argtypes = [ctypes.c_void_p]
        blocks = []
        for _ in range(max(0, warm_bytes // block_bytes)):
            address = malloc(block_bytes)
            if not address:
                break
            ctypes.memset(address, 1, block_bytes)
            blocks.append(address)
        for address in blocks:
            free(address)
        _done = True
        return True
