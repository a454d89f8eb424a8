"""The NeXus fields of a recorded file, against the configuration in force,
and the default plot as silx's NeXus helpers find it."""
import json

import h5py
import pytest

from test_record import STEADY, record  # noqa: F401 (record is a fixture)

# (features configured, Mono encoding)
CONFIGURATIONS = {
    "defaults": ([], "Mono16"),
    "short exposure, Mono12": ([("ExposureTime", 0.0005), ("PixelEncoding", "Mono12")], "Mono12"),
}


@pytest.mark.parametrize("case", CONFIGURATIONS.keys())
def test_detector_fields_follow_the_configuration_in_force(service, record, tmp_path, case):
    features, encoding = CONFIGURATIONS[case]
    svc = service()
    svc.configure(STEADY + features + [("CycleMode", "Fixed"), ("FrameCount", 2)])
    rec = record(f"tcp://127.0.0.1:{svc.data}", tmp_path, "-series", "1", "-q")
    svc.wait_log("receiver connected")
    assert svc.call("POST", "/arm") == (200, "")
    status, out, err = rec.wait()
    assert (status, out, err) == (0, "", "")

    with h5py.File(tmp_path / "series_000001.h5", "r") as f:
        config = json.loads(f["/entry/instrument/detector/detector_config"][()])
        assert config["PixelEncoding"] == encoding
        assert f.attrs["NX_class"] == "NXroot"
        assert f.attrs["default"] == "entry"
        assert f["/entry"].attrs["default"] == "data"
        assert f["/entry/data"].attrs["signal"] == "data"
        d = f["/entry/instrument/detector"]
        assert d.attrs["NX_class"] == "NXdetector"

        def field(name):
            return d[name][()], d[name].attrs.get("units")

        assert field("x_pixel_size") == (config["PixelWidth"], "um")
        assert field("y_pixel_size") == (config["PixelHeight"], "um")
        assert config["PixelWidth"] == 6.5
        assert field("count_time") == (config["ExposureTime"], "s")
        assert field("frame_time") == (1 / config["FrameRate"], "s")
        assert config["FrameRate"] == 25
        if features:
            assert abs(config["ExposureTime"] - 0.0005) < 1e-5  # read back rounded to the row time
        assert d["description"].asstr()[()] == config["CameraModel"] == "Simulated sCMOS"
        assert d["serial_number"].asstr()[()] == config["SerialNumber"] == "SIM-0000"
        assert d["bit_depth_readout"][()] == int(config["BitDepth"].split()[0])
        assert "sensor_material" not in d  # the camera does not say


def test_silx_finds_the_default_plot(service, record, tmp_path):
    nxdata = pytest.importorskip("silx.io.nxdata", reason="silx (Debian's python3-silx) is not installed")
    svc = service()
    svc.configure(STEADY + [("CycleMode", "Fixed"), ("FrameCount", 3)])
    rec = record(f"tcp://127.0.0.1:{svc.data}", tmp_path, "-series", "1", "-q")
    svc.wait_log("receiver connected")
    assert svc.call("POST", "/arm") == (200, "")
    assert rec.wait()[0] == 0
    with h5py.File(tmp_path / "series_000001.h5", "r") as f:
        default = nxdata.get_default(f)
        assert default is not None and default.is_valid
        assert default.signal.name == "/entry/data/data"
        assert default.signal.shape == (3, 32, 64)
