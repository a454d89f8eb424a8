"""lumrake.Client against `lumrake serve` on the simulated camera: each call's
answer, the one exception type for every non-2xx answer, the bearer token."""
import threading
import urllib.error

import pytest

import lumrake
from conftest import free_port
from test_serve_support import ARM_REFUSAL, HEIGHT, WIDTH


def client_of(svc, **kwargs):
    return lumrake.Client(f"http://127.0.0.1:{svc.control}", **kwargs)


@pytest.fixture
def idle(service):
    svc = service()
    return svc, client_of(svc)


def test_reading_and_setting(idle):
    svc, c = idle
    state = c.state()
    assert state["state"] == "IDLE" and "error" not in state and "version" in state["build_meta"]
    stats = c.statistics()
    assert (stats["running"], stats["frames_sent"], stats["receivers"]) == (False, 0, 0)

    # Features from a mapping, in its order; compression and receiver_config
    # are set, then kept by a configure that does not name them.
    c.configure({"PixelEncoding": "Mono32", "ExposureTime": 0.002}, lz4=True, receiver={"run": 7})
    c.configure([("FrameCount", 3)])
    c.configure([{"feature": "CycleMode", "value": "Fixed"}])
    doc = c.configuration()
    assert doc["streamer_config"] == {"lz4_compression": True}
    assert doc["receiver_config"] == {"run": 7}
    detector = doc["detector_config"]
    assert (detector["PixelEncoding"], detector["FrameCount"], detector["CycleMode"]) == ("Mono32", 3, "Fixed")
    assert detector["AOIWidth"] == WIDTH and detector["AOIHeight"] == HEIGHT
    c.configure(lz4=False, receiver=None)
    doc = c.configuration()
    assert (doc["streamer_config"], doc["receiver_config"]) == ({"lz4_compression": False}, None)
    assert doc["detector_config"]["PixelEncoding"] == "Mono32"

    assert c.appendix == ""
    c.appendix = "sample <A> µ"
    assert c.appendix == "sample <A> µ"
    c.reset()  # nothing to reset: still 200
    assert c.state()["state"] == "IDLE"


@pytest.mark.parametrize("call,status,text", [
    (lambda c: c.arm(), 500, ARM_REFUSAL.format(0)),
    (lambda c: c.configure({"NoSuchFeature": 1}), 500,
     "could not apply configuration: invalid configuration - unknown feature: NoSuchFeature"),
    (lambda c: c.commands(["AcquisitionStart"]), 500, "'AcquisitionStart' is an internal command only"),
    (lambda c: c.commands(["ExposureTime"]), 500, "'ExposureTime' is not a feature of type 'Command'"),
    (lambda c: c.commands([]), 500, "no commands to run"),
    (lambda c: c.request("POST", "/commands", '{"not": "a list"}'), 400, None),
    (lambda c: c.request("POST", "/configuration", "{"), 400, None),
    (lambda c: setattr(c, "appendix", "x" * 102401), 400,
     "user image appendix size too big, max size allowed is 102400 bytes"),
    (lambda c: c.request("GET", "/monitor/image"), 404, "no frame has been delivered yet"),
    (lambda c: c.request("GET", "/nowhere"), 404, None),
])
def test_every_refusal_raises_http_error_with_the_status_and_text(idle, call, status, text):
    svc, c = idle
    with pytest.raises(lumrake.HTTPError) as caught:
        call(c)
    e = caught.value
    assert e.status == status, e
    if text is not None:
        assert e.text == text
    assert e.text and not e.text.endswith("\n")
    assert str(e) == f"{e.method} {e.path}: {status} {e.text}"
    assert c.state()["state"] == "IDLE"


def test_a_service_that_is_not_there_raises_url_error():
    c = lumrake.Client(f"127.0.0.1:{free_port()}", timeout=5)
    assert c.url.startswith("http://")
    with pytest.raises(urllib.error.URLError):
        c.state()


@pytest.mark.parametrize("how,status,text", [
    (dict(), 401, "401 Unauthorized: missing bearer token"),
    (dict(token="wrong-token"), 401, "401 Unauthorized: wrong bearer token"),
    (dict(token="s3cret-Token"), None, None),
    (dict(token_file=True), None, None),
])
def test_token(service, tmp_path, how, status, text):
    token_file = tmp_path / "token"
    token_file.write_text("  s3cret-Token\n")
    svc = service(args=["-token-file", str(token_file)])
    if how.get("token_file"):
        how = dict(token_file=token_file)
    c = client_of(svc, **how)
    assert c.state()["state"] == "IDLE"  # reading needs no token
    assert c.appendix == ""
    if status is None:
        c.appendix = "with the token"
        c.configure({"FrameCount": 2})
        assert c.appendix == "with the token"
        return
    for change in (lambda: c.configure({"FrameCount": 2}), c.arm, c.stop, c.reset,
                   lambda: setattr(c, "appendix", "x")):
        with pytest.raises(lumrake.HTTPError) as caught:
            change()
        assert (caught.value.status, caught.value.text) == (status, text)
    assert c.appendix == ""


def test_acquire_and_wait(service):
    svc = service()
    c = client_of(svc)
    with pytest.raises(TimeoutError):
        c.wait("RUNNING", timeout=0.2)
    with lumrake.Stream(f"tcp://127.0.0.1:{svc.data}", timeout=30) as stream:
        stream.wait_connected(10)
        got = []
        reader = threading.Thread(target=lambda: got.extend(f.number for f in stream))
        reader.start()
        stats = c.acquire(5, rate=25, detector={"ExposureTime": 0.001})
        reader.join(30)
    assert not reader.is_alive()
    assert got == [1, 2, 3, 4, 5]
    assert (stats["running"], stats["frames_sent"], stats["frames_lost"]) == (False, 5, 0)
    doc = c.configuration()["detector_config"]
    assert (doc["CycleMode"], doc["FrameCount"], doc["FrameRate"]) == ("Fixed", 5, 25)


def test_wait_raises_when_the_acquisition_fails(service):
    # The camera's third wait for a frame fails: the series ends in ERROR.
    svc = service(sim="width=64,height=32,fault=WaitBuffer@3=17")
    c = client_of(svc)
    with lumrake.Stream(f"tcp://127.0.0.1:{svc.data}", gaps="report") as stream:
        stream.wait_connected(10)
        with pytest.raises(lumrake.AcquisitionError) as caught:
            c.acquire(10, rate=25)
        assert caught.value.state["state"] == "ERROR" and caught.value.state["error"]
        with pytest.raises(lumrake.AcquisitionError):
            c.wait("IDLE", timeout=5)
        with pytest.raises(lumrake.HTTPError) as refused:
            c.stop()
        assert (refused.value.status, refused.value.text) == (500, "in error state, must call Reset")
        c.reset()
        assert c.wait("IDLE", timeout=5)["state"] == "IDLE"
