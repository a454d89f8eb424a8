"""The example of the README's Python section, as it is there, against
`lumrake serve` on the simulated camera: only the ports, the program's path
and the series' length and rate are changed."""
import os
import subprocess
import sys

import numpy as np

from conftest import ROOT
from test_serve_support import sim_frame

EXAMPLE = '''\
import os, subprocess
import numpy as np
import lumrake

client = lumrake.Client("http://localhost:22000")

# Receive in Python: the mean image of 100 frames.
with lumrake.Stream("tcp://localhost:22001") as stream:
    stream.wait_connected(10)
    client.acquire(100, rate=20, wait=False)   # waits for the receiver, arms
    total = None
    for frame in stream:                       # 100 frames, then the end of the series
        pixels = frame.pixels.astype(np.float64)
        total = pixels if total is None else total + pixels
client.wait("IDLE")                            # raises lumrake.AcquisitionError if the series failed
mean = total / stream.end.frames
print(stream.end.frames, "frames,", len(stream.end.gaps), "gaps, mean", mean.mean())
np.save("mean.npy", mean)

# Record the next series to HDF5 and read it back.
os.makedirs("records", exist_ok=True)
recorder = subprocess.Popen(["lumrake", "record", "-series", "1", "-dir", "records", "tcp://localhost:22001"],
                            stdout=subprocess.PIPE, text=True)
client.acquire(100, rate=20)                   # waits for the recorder, arms, waits for the end
summary, _ = recorder.communicate()            # "series_000001.h5: 100 frames (1..100), …"
with lumrake.open_series(os.path.join("records", summary.split(":")[0])) as series:
    print(series.shape, series.end)
    mean = sum(frame.astype(np.float64) for frame in series) / len(series)
'''


def test_the_readme_example(service, lumrake_bin, tmp_path):
    svc = service()
    code = (EXAMPLE.replace("localhost:22000", f"127.0.0.1:{svc.control}")
            .replace("localhost:22001", f"127.0.0.1:{svc.data}")
            .replace('["lumrake", ', f'[{lumrake_bin!r}, ')
            .replace("acquire(100, rate=20", "acquire(20, rate=50"))
    code += "\nnp.save('recorded-mean.npy', mean)\n"
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"))
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    first, second = done.stdout.splitlines()
    assert first.startswith("20 frames, 0 gaps, mean "), first
    assert second == "(20, 32, 64) complete"
    # The simulated camera's frames 1 to 20, in both series.
    want = np.mean([sim_frame(n) for n in range(1, 21)], axis=0)
    np.testing.assert_allclose(np.load(tmp_path / "mean.npy"), want)
    np.testing.assert_allclose(np.load(tmp_path / "recorded-mean.npy"), want)
