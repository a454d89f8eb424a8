"""lumrake.open_series on files of `lumrake record`: one series of each kind
(Mono16 and Mono32, raw and bitshuffle-LZ4) and one cut short, recorded from
`lumrake serve` on the simulated camera."""
import os
import subprocess
import sys
import textwrap
import time

import h5py
import numpy as np
import pytest

import lumrake
from conftest import ROOT
from test_serve_support import HEIGHT, TRIGGERED, WIDTH, Service, sim_frame

KINDS = [("Mono16", False), ("Mono16", True), ("Mono32", False), ("Mono32", True)]
FRAMES = 3


def trigger_frames(c, count):
    """Triggers count frames, each once the one before was handed to the stream."""
    for k in range(1, count + 1):
        c.commands(["SoftwareTrigger"])
        deadline = time.monotonic() + 20
        while c.statistics()["frames_sent"] < k:
            assert time.monotonic() < deadline, f"frame {k} not sent within 20 s"
            time.sleep(0.01)


@pytest.fixture(scope="module")
def records(lumrake_bin, tmp_path_factory):
    """{kind: path} of the recorded files, kind (encoding, lz4) or "cut short"."""
    env = dict(os.environ, LUMRAKE_ATCORE="sim", TZ="UTC")
    folder = tmp_path_factory.mktemp("records")
    svc = Service(lumrake_bin, env)
    rec = subprocess.Popen([lumrake_bin, "record", "-dir", str(folder), "-q", "-series", str(len(KINDS) + 1),
                            f"tcp://127.0.0.1:{svc.data}"], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
    try:
        c = lumrake.Client(f"http://127.0.0.1:{svc.control}")
        c.wait_receivers(1, timeout=20)
        c.appendix = "sample <A>"
        for i, (encoding, lz4) in enumerate(KINDS):
            c.acquire(FRAMES, detector=TRIGGERED + [("PixelEncoding", encoding)], lz4=lz4, receiver={"kind": i},
                      wait=False)
            trigger_frames(c, FRAMES)
            c.wait("IDLE", timeout=20)
        # A Fixed series stopped after 2 of its 3 frames.
        c.acquire(FRAMES, detector=TRIGGERED + [("PixelEncoding", "Mono16")], lz4=True, wait=False)
        trigger_frames(c, 2)
        c.stop()
        _, err = rec.communicate(timeout=30)
        assert rec.returncode == 1, err  # one series was incomplete
    finally:
        if rec.poll() is None:
            rec.kill()
            rec.communicate()
        svc.close()
    paths = {kind: folder / f"series_{i + 1:06d}.h5" for i, kind in enumerate(KINDS)}
    paths["cut short"] = folder / f"series_{len(KINDS) + 1:06d}.incomplete.h5"
    assert all(p.exists() for p in paths.values()), sorted(os.listdir(folder))
    return paths


@pytest.mark.parametrize("kind", KINDS, ids=[f"{e}-{'lz4' if z else 'raw'}" for e, z in KINDS])
def test_a_recorded_series_reads_as_frames_and_metadata(records, kind):
    encoding, lz4 = kind
    dtype = np.uint16 if encoding == "Mono16" else np.uint32
    want = np.stack([sim_frame(n) for n in range(1, FRAMES + 1)]).astype(dtype)
    with lumrake.open_series(records[kind]) as s:
        assert (s.shape, s.dtype, len(s), s.ndim, s.compressed) == ((FRAMES, HEIGHT, WIDTH), dtype, FRAMES, 3, lz4)
        np.testing.assert_array_equal(s[1], want[1])
        np.testing.assert_array_equal(s[:, 5:9, 10], want[:, 5:9, 10])
        np.testing.assert_array_equal(np.asarray(s), want)
        np.testing.assert_array_equal(np.stack(list(s)), want)
        assert np.asarray(s, dtype=np.float64).dtype == np.float64
        assert s.frame_numbers.tolist() == [1, 2, 3]
        assert len(s.timestamp_clock) == len(s.timestamp_system) == FRAMES and s.timestamp_frame is None
        assert s.detector_config["PixelEncoding"] == encoding and s.detector_config["AOIWidth"] == WIDTH
        assert s.receiver_config == {"kind": KINDS.index(kind)}
        assert s.user_image_appendix == "sample <A>"
        assert (s.end, s.complete, s.problems) == ("complete", True, [])
    assert not s.file  # closed


def test_a_series_cut_short(records):
    with lumrake.open_series(records["cut short"]) as s:
        assert len(s) == 2 and s.frame_numbers.tolist() == [1, 2]
        np.testing.assert_array_equal(s[1], sim_frame(2))
        assert not s.complete and s.end.startswith("incomplete: "), s.end
        assert s.receiver_config == {"kind": len(KINDS) - 1}  # acquire kept the one in force


def test_a_killed_recording_reads_up_to_its_last_flush(lumrake_bin, tmp_path):
    env = dict(os.environ, LUMRAKE_ATCORE="sim", TZ="UTC")
    svc = Service(lumrake_bin, env)
    rec = subprocess.Popen([lumrake_bin, "record", "-dir", str(tmp_path), "-q", "-flush-seconds", "0",
                            f"tcp://127.0.0.1:{svc.data}"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    part = tmp_path / "series_000001.h5.part"
    try:
        c = lumrake.Client(f"http://127.0.0.1:{svc.control}")
        c.wait_receivers(1, timeout=20)
        c.acquire(FRAMES, detector=TRIGGERED, wait=False)
        trigger_frames(c, 2)
        deadline = time.monotonic() + 20
        while True:  # the recorder flushes after every frame; wait for the second
            try:
                with h5py.File(part, "r", swmr=True) as f:
                    if f["/entry/data/frame_number"].shape[0] == 2:
                        break
            except (OSError, KeyError):
                pass
            assert time.monotonic() < deadline, "the recorder never flushed two frames"
            time.sleep(0.05)
        rec.kill()
        rec.communicate()
    finally:
        if rec.poll() is None:
            rec.kill()
            rec.communicate()
        svc.close()
    with lumrake.open_series(part) as s:
        assert len(s) == 2 and s.frame_numbers.tolist() == [1, 2]
        np.testing.assert_array_equal(np.asarray(s), np.stack([sim_frame(1), sim_frame(2)]).astype(np.uint16))
        assert not s.end and not s.complete  # no end was written


def test_what_is_not_a_series(tmp_path):
    with h5py.File(tmp_path / "other.h5", "w") as f:
        f["x"] = 1
    with pytest.raises(ValueError, match="not a series of lumrake record"):
        lumrake.open_series(tmp_path / "other.h5")
    with pytest.raises(OSError):
        lumrake.open_series(tmp_path / "missing.h5")


def test_the_bitshuffle_plugin_is_found_without_a_plugin_path(records, tmp_path):
    # HDF5_PLUGIN_PATH naming a folder without the plugin hides the HDF5
    # library's own folder: open_series finds Debian's all the same, and says
    # what to do where there is none.
    empty = tmp_path / "no-plugins"
    empty.mkdir()
    code = f"""
        import h5py, lumrake, lumrake.series
        path = {str(records[("Mono16", True)])!r}
        with h5py.File(path, "r") as f:
            try:
                f["/entry/data/data"][0]
                raise SystemExit("read without the plugin")
            except OSError:
                pass
        folders = lumrake.series._plugin_folders
        lumrake.series._plugin_folders = lambda h5py: []
        try:
            lumrake.open_series(path)
            raise SystemExit("opened without the plugin")
        except OSError as e:
            print(e)
        lumrake.series._plugin_folders = folders
        with lumrake.open_series(path) as s:
            print(int(s[:].sum()))
        """
    env = dict(os.environ, HDF5_PLUGIN_PATH=str(empty), PYTHONPATH=str(ROOT / "python"))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    error, total = done.stdout.splitlines()
    assert "bitshuffle-LZ4 compressed" in error and "HDF5_PLUGIN_PATH" in error
    assert int(total) == sum(int(sim_frame(n).sum()) for n in range(1, FRAMES + 1))
