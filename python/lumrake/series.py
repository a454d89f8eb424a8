"""A series recorded by `lumrake record`: its frames as a numpy-like view,
and its metadata."""
import json
import os
import sysconfig

import numpy as np

__all__ = ["open_series", "Series", "BITSHUFFLE_FILTER"]

BITSHUFFLE_FILTER = 32008


def _plugin_folders(h5py):
    """Folders that may hold the bitshuffle plugin for this h5py's HDF5
    library: Debian's, for the library variant h5py was built on (serial or
    MPI), then the HDF5 library's own default."""
    arch = sysconfig.get_config_var("MULTIARCH") or ""
    variant = "openmpi" if "mpi" in h5py.h5.__name__ else "serial"
    return [f"/usr/lib/{arch}/hdf5/{variant}/plugins", "/usr/local/hdf5/lib/plugin"]


def find_bitshuffle(h5py):
    """Makes the bitshuffle filter available to h5py's HDF5 library: already
    there (registered, or a plugin in HDF5_PLUGIN_PATH or the library's own
    folder), or a plugin in Debian's folder, which is added to the library's
    search path. Returns whether it is available.

    (Debian's bitshuffle.h5 module registers the filter with the MPI
    variant of the HDF5 library, not with the serial one h5py uses, so
    importing it does not help there.)"""
    if h5py.h5z.filter_avail(BITSHUFFLE_FILTER):
        return True
    listed = {h5py.h5pl.get(i).decode(errors="replace") for i in range(h5py.h5pl.size())}
    for folder in _plugin_folders(h5py):
        if folder not in listed and os.path.isdir(folder):
            h5py.h5pl.append(folder.encode())
            if h5py.h5z.filter_avail(BITSHUFFLE_FILTER):
                return True
    return False


def _text(node):
    """A text dataset's value as str ("" when absent)."""
    if node is None:
        return ""
    value = node[()]
    return value.decode("utf-8", errors="replace") if isinstance(value, bytes) else str(value)


def _json(node):
    text = _text(node)
    return json.loads(text) if text else None


class Series:
    """One recorded series, read-only. Indexing and slicing read frames:
    series[0], series[2:5], series[:, 10:20, 10:20], as numpy does; len(),
    shape, dtype, iteration and numpy.asarray(series) too.

    frame_numbers, timestamp_clock, timestamp_system (µs, one per frame;
    timestamp_frame too when the file has it) are arrays; detector_config
    and receiver_config the first frame's (decoded JSON);
    user_image_appendix a text; end is "complete" or "incomplete: <reason>"
    (complete says which); problems lists the recorder's problems; compressed
    says whether the frames are stored bitshuffle-LZ4 compressed. file is
    the h5py.File, frames its /entry/data/data dataset.
    """

    def __init__(self, path):
        import h5py

        self.path = os.fspath(path)
        try:
            self.file = h5py.File(self.path, "r")
        except OSError:
            # A file whose recorder was killed is still marked as open by its
            # writer (it writes in single-writer/multiple-reader mode); a
            # reader of that mode opens it as it was at the last flush, and so
            # it opens one being recorded.
            self.file = h5py.File(self.path, "r", swmr=True)
        try:
            self.frames = self.file.get("/entry/data/data")
            if not isinstance(self.frames, h5py.Dataset) or self.frames.ndim != 3:
                raise ValueError(f"{self.path}: not a series of lumrake record (no 3-dimensional /entry/data/data)")
            filters = self.frames.id.get_create_plist()
            self.compressed = any(filters.get_filter(i)[0] == BITSHUFFLE_FILTER
                                  for i in range(filters.get_nfilters()))
            if self.compressed and not find_bitshuffle(h5py):
                raise OSError(f"{self.path}: its frames are bitshuffle-LZ4 compressed and the HDF5 library finds "
                              f"no bitshuffle plugin (filter {BITSHUFFLE_FILTER}): install Debian's bitshuffle "
                              f"package or set HDF5_PLUGIN_PATH to the folder of libh5bshuf.so")
            get = self.file.get
            self.frame_numbers = self._values("/entry/data/frame_number")
            self.timestamp_clock = self._values("/entry/instrument/detector/timestamp_clock")
            self.timestamp_system = self._values("/entry/instrument/detector/timestamp_system")
            self.timestamp_frame = self._values("/entry/instrument/detector/timestamp_frame", None)
            self.detector_config = _json(get("/entry/instrument/detector/detector_config"))
            self.receiver_config = _json(get("/entry/instrument/detector/receiver_config"))
            self.user_image_appendix = _text(get("/entry/instrument/detector/user_image_appendix"))
            self.end = _text(get("/entry/end"))
            problems = get("/entry/problems")
            self.problems = [] if problems is None else [
                p.decode("utf-8", errors="replace") if isinstance(p, bytes) else str(p) for p in problems[()]]
        except BaseException:
            self.file.close()
            raise

    def _values(self, name, default=()):
        node = self.file.get(name)
        if node is None:
            return None if default is None else np.array(default, dtype=np.int64)
        return node[()]

    def __repr__(self):
        return f"<lumrake series {self.path!r}: {self.shape} {self.dtype}, {self.end or 'no end'}>"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.file.close()

    @property
    def complete(self):
        return self.end == "complete"

    @property
    def shape(self):
        return self.frames.shape

    @property
    def dtype(self):
        return self.frames.dtype

    @property
    def ndim(self):
        return 3

    def __len__(self):
        return self.frames.shape[0]

    def __getitem__(self, key):
        return self.frames[key]

    def __iter__(self):
        for i in range(len(self)):
            yield self.frames[i]

    def __array__(self, dtype=None, copy=None):
        data = self.frames[()]
        return data if dtype is None else data.astype(dtype, copy=False)


def open_series(path):
    """The series recorded in path (an .h5 file of `lumrake record`), as a
    Series; close it, or use it in a with statement. Compressed series are
    read through the bitshuffle plugin, found without HDF5_PLUGIN_PATH
    where Debian installs it."""
    return Series(path)
