"""POST /configuration refusing a value the camera does not accept: the answer
says what the camera accepts now, after the camera's own error."""
import json

import pytest

OUT_OF_RANGE = "ANDOR3 SDK ERROR (6): OUTOFRANGE"
NOT_IMPLEMENTED = "ANDOR3 SDK ERROR (19): STRINGNOTIMPLEMENTED"
ENCODINGS = '"Mono12", "Mono12Packed", "Mono16", "Mono32"'


def configure(svc, features):
    doc = {"streamer_config": {"lz4_compression": False},
           "detector_config": [{"feature": k, "value": v} for k, v in features], "receiver_config": None}
    return svc.call("POST", "/configuration", json.dumps(doc))


def feature(svc, name):
    status, text = svc.call("GET", "/configuration")
    assert status == 200, text
    return json.loads(text)["detector_config"][name]


def refusal(name, cause, allowed=None, enum=False):
    kind = "(enum) " if enum else ""
    text = f"could not apply configuration: could not configure feature {kind}{name}: {cause}"
    return text + (f" (allowed {allowed})" if allowed else "") + "\n"


def test_refusals_name_what_the_camera_accepts(service):
    svc = service()
    # A longer exposure lowers the highest frame rate; the answer gives the
    # limit as the camera reports it after that.
    assert configure(svc, [("ExposureTime", 0.05)]) == (200, "")
    exposure = feature(svc, "ExposureTime")
    assert 0.05 <= exposure < 0.0501
    # Python's repr and the service's number form agree between 1e-4 and 1e6.
    want = refusal("FrameRate", OUT_OF_RANGE, f"0.01 … {1 / exposure!r}")
    assert configure(svc, [("FrameRate", 1000.0)]) == (500, want)

    cases = [
        ([("ExposureTime", 100.0)], refusal("ExposureTime", OUT_OF_RANGE, "9.24e-06 … 30")),
        ([("AOIWidth", 65)], refusal("AOIWidth", OUT_OF_RANGE, "1 … 64")),
        ([("PixelEncoding", "Mono99")], refusal("PixelEncoding", NOT_IMPLEMENTED, ENCODINGS, enum=True)),
        # Refusals that are not about the value stay as they were.
        ([("SensorWidth", 10)], refusal("SensorWidth", "ANDOR3 SDK ERROR (3): READONLY")),
    ]
    for features, want in cases:
        assert configure(svc, features) == (500, want), features
    # Nothing was lost: the service still takes a good configuration.
    assert configure(svc, [("PixelEncoding", "Mono32"), ("FrameRate", 5.0)]) == (200, "")
    assert feature(svc, "PixelEncoding") == "Mono32"


@pytest.mark.parametrize("fault,features,want", [
    ("GetFloatMax:FrameRate@1=17", [("FrameRate", 1e9)], refusal("FrameRate", OUT_OF_RANGE)),
    ("GetEnumCount:PixelEncoding@1=17", [("PixelEncoding", "Mono99")],
     refusal("PixelEncoding", NOT_IMPLEMENTED, enum=True)),
])
def test_refusal_is_the_cameras_alone_when_the_range_cannot_be_read(service, fault, features, want):
    svc = service(sim=f"width=64,height=32,fault={fault}")
    assert configure(svc, features) == (500, want)
