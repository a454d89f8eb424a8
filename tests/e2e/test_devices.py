"""The diagnostic commands `devices` and `configdump` on the simulated camera."""
import json
import pathlib
import subprocess

import pytest

LOAD_ERROR = (
    "error: could not load camera library libatcore.so.3: libatcore.so.3: cannot open shared object file: "
    "No such file or directory (set LUMRAKE_ATCORE=sim to use the simulated camera)\n"
)
COMMANDS = {"AcquisitionStart", "AcquisitionStop", "SoftwareTrigger", "TimestampClockReset"}
OPTION_PAD = " " * 90


def run(lumrake_bin, env, *args, sim=None):
    env = dict(env)
    if sim is not None:
        env["LUMRAKE_SIM"] = sim
    return subprocess.run([lumrake_bin, *args], env=env, capture_output=True, text=True, timeout=60)


def row(feature, type_, readable, writable, read_only, value):
    def cell(label, yes):
        return f"{label}: {'Yes' if yes else ' No'}"

    return (
        f"{feature:<30} {type_:<10} {cell('Readable', readable):<15} {cell('Writable', writable):<15} "
        f"{cell('ReadOnly', read_only):<15} {value} \n"
    )


def option(index, name, available, implemented=None):
    text = f"{index}: {name:<30} "
    if implemented is not None:
        text += f"{'IsImplemented: ' + ('Yes' if implemented else ' No'):<20} "
    return text + f"{'IsAvailable: ' + ('Yes' if available else ' No'):<20}"


def feature_lines(table):
    """The feature lines of a table (option lines left out), by feature name."""
    return {line.split(" ", 1)[0]: line + "\n" for line in table.splitlines() if not line.startswith(" ")}


@pytest.fixture(scope="module")
def simcam_library(lumrake_bin):
    found = sorted(pathlib.Path(lumrake_bin).parent.rglob("libsimcam_atcore.so"))
    if not found:
        pytest.fail("libsimcam_atcore.so not built")
    return str(found[0])


def test_devices_lists_every_camera(lumrake_bin, sim_env, simcam_library):
    want = "0: Simulated sCMOS\n1: Simulated sCMOS\n"
    for label, atcore in [("built in", "sim"), ("shared library", simcam_library)]:
        env = dict(sim_env, LUMRAKE_ATCORE=atcore)
        result = run(lumrake_bin, env, "devices", sim="cameras=2")
        assert (result.returncode, result.stdout) == (0, want), label


@pytest.mark.parametrize(
    "sim, stdout",
    [
        ("cameras=0", "error: no devices present (count: 0)\n"),
        # Lines of the cameras listed before a failure stay.
        ("cameras=2,fault=GetString:CameraModel@2=10", "0: Simulated sCMOS\nerror: ANDOR3 SDK ERROR (10): CONNECTION\n"),
        ("cameras=2,fault=Open@2=38", "0: Simulated sCMOS\nerror: ANDOR3 SDK ERROR (38): DEVICEINUSE\n"),
    ],
)
def test_devices_failures(lumrake_bin, sim_env, sim, stdout):
    result = run(lumrake_bin, sim_env, "devices", sim=sim)
    assert (result.returncode, result.stdout) == (1, stdout)


def test_missing_vendor_library_is_reported(lumrake_bin, sim_env):
    env = dict(sim_env)
    del env["LUMRAKE_ATCORE"]
    for args in (["devices"], ["configdump", "0"]):
        result = run(lumrake_bin, env, *args)
        assert (result.returncode, result.stdout) == (1, LOAD_ERROR), args

    env["LUMRAKE_ATCORE"] = "/nonexistent/libatcore.so"
    result = run(lumrake_bin, env, "devices")
    assert result.returncode == 1
    assert result.stdout == (
        "error: could not load camera library /nonexistent/libatcore.so: /nonexistent/libatcore.so: cannot open "
        "shared object file: No such file or directory (set LUMRAKE_ATCORE=sim to use the simulated camera)\n"
    )


def test_bad_simulator_configuration_names_the_item(lumrake_bin, sim_env):
    for args in (["devices"], ["configdump", "0"]):
        result = run(lumrake_bin, sim_env, *args, sim="cameras=1,widht=64")
        assert (result.returncode, result.stdout) == (
            1,
            'error: could not start the simulated camera: invalid LUMRAKE_SIM item "widht=64": unknown key "widht"\n',
        ), args


def test_configdump_table(lumrake_bin, sim_env):
    result = run(lumrake_bin, sim_env, "configdump", "0", sim="width=64,height=32")
    assert (result.returncode, result.stderr) == (0, "")
    table = result.stdout
    lines = feature_lines(table)

    assert list(lines) == sorted(lines)
    assert not COMMANDS & set(lines)
    assert "Not Implemented" not in table
    assert "AccumulateCount" not in lines and "DeviceCount" not in lines

    assert lines["SensorWidth"] == row("SensorWidth", "Int", True, False, True, 64)
    assert lines["AOIWidth"] == row("AOIWidth", "Int", True, True, False, 64)
    assert lines["RowReadTime"] == row("RowReadTime", "Float", True, False, True, "9.24e-06")
    assert lines["BytesPerPixel"] == row("BytesPerPixel", "Float", True, False, True, 2)
    assert lines["SensorCooling"] == row("SensorCooling", "Bool", True, True, False, "false")
    assert lines["CameraModel"] == row("CameraModel", "String", True, False, True, "Simulated sCMOS")
    assert lines["SerialNumber"] == row("SerialNumber", "String", True, False, True, "SIM-0000")

    encodings = ["Mono12", "Mono12Packed", "Mono16", "Mono32"]
    options = [option(i, name, True) for i, name in enumerate(encodings)]
    start = table.index("PixelEncoding ")
    block = table[start:].split("\n")[: 1 + len(options)]
    assert block[0] + "\n" == row("PixelEncoding", "Enum", True, True, False, options[2])
    assert block[1:] == [OPTION_PAD + o for o in options]
    # The value is the option line of the current index.
    assert block[0][90:-1] == block[3][90:]


def test_configdump_show_all(lumrake_bin, sim_env):
    result = run(lumrake_bin, sim_env, "configdump", "-show-all", "0")
    assert result.returncode == 0
    table = result.stdout
    lines = feature_lines(table)
    assert len(lines) == 86
    assert list(lines) == sorted(lines)
    assert lines["AccumulateCount"] == f"{'AccumulateCount':<30} {'Int':<10} Not Implemented\n"
    assert lines["SensorReadoutMode"] == f"{'SensorReadoutMode':<30} {'Enum':<10} Not Implemented\n"

    encodings = ["Mono12", "Mono12Packed", "Mono16", "Mono32"]
    options = [option(i, name, True, True) for i, name in enumerate(encodings)]
    start = table.index("PixelEncoding ")
    block = table[start:].split("\n")[: 1 + len(options)]
    assert block[0] + "\n" == row("PixelEncoding", "Enum", True, True, False, options[2])
    assert block[1:] == [OPTION_PAD + o for o in options]


def test_configdump_structured(lumrake_bin, sim_env):
    text = run(lumrake_bin, sim_env, "configdump", "0").stdout
    result = run(lumrake_bin, sim_env, "configdump", "-structured", "0")
    assert result.returncode == 0
    assert result.stdout.startswith('[\n  {\n    "feature": ') and result.stdout.endswith("\n]\n")
    rows = json.loads(result.stdout)
    names = [r["feature"] for r in rows]
    assert names == sorted(names)
    assert names == list(feature_lines(text))
    for r in rows:
        keys = ["feature", "feature_type", "is_implemented", "is_readable", "is_writable", "is_read_only", "value"]
        if r["feature_type"] == "Enum":
            keys.append("enum_values")
        assert list(r) == keys, r["feature"]
    by_name = {r["feature"]: r for r in rows}
    assert by_name["SensorWidth"]["value"] == 2560
    assert by_name["ExposureTime"]["value"] == pytest.approx(0.01, rel=1e-3)
    encoding = by_name["PixelEncoding"]
    assert encoding["value"] == {"index": 2, "name": "Mono16", "is_implemented": True, "is_available": True}
    assert [o["name"] for o in encoding["enum_values"]] == ["Mono12", "Mono12Packed", "Mono16", "Mono32"]

    result = run(lumrake_bin, sim_env, "configdump", "-structured", "-show-all", "0")
    rows = json.loads(result.stdout)
    assert len(rows) == 86 and not COMMANDS & {r["feature"] for r in rows}
    missing = {r["feature"]: r for r in rows}["SensorReadoutMode"]
    assert missing == {
        "feature": "SensorReadoutMode",
        "feature_type": "Enum",
        "is_implemented": False,
        "is_readable": False,
        "is_writable": False,
        "is_read_only": False,
        "value": None,
    }


@pytest.mark.parametrize(
    "args, sim, stdout",
    [
        (["configdump", "5"], None, "error: ANDOR3 SDK ERROR (6): OUTOFRANGE\n"),
        (["configdump", "0"], "fault=GetInt:SensorWidth@1=17", "error: ANDOR3 SDK ERROR (17): COMM\n"),
        (["configdump", "-structured", "0"], "fault=IsReadOnly@40=3", "error: ANDOR3 SDK ERROR (3): READONLY\n"),
        (["configdump", "0"], "fault=GetEnumStringByIndex@3=40", "error: UNKNOWN ERROR (40)\n"),
    ],
)
def test_configdump_failures_print_nothing_else(lumrake_bin, sim_env, args, sim, stdout):
    result = run(lumrake_bin, sim_env, *args, sim=sim)
    assert (result.returncode, result.stdout) == (1, stdout)
