"""lumrake as a system service: how it ends on a signal, which address it
listens on, and the bearer token that guards changes."""
import http.client
import json
import signal
import socket

import pytest

from test_serve_support import free_ports, recv

END_OF_SERIES = b'{"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}}'
CONTINUOUS = [("ExposureTime", 0.001), ("FrameRate", 200), ("CycleMode", "Continuous"), ("FrameCount", 0)]


@pytest.mark.parametrize("sig,running", [(signal.SIGTERM, True), (signal.SIGINT, True), (signal.SIGTERM, False)],
                         ids=["SIGTERM running", "SIGINT running", "SIGTERM idle"])
def test_signal_ends_the_series_closes_the_camera_and_exits_0(service, sig, running):
    svc = service()
    rx = svc.receiver()
    if running:
        svc.configure(CONTINUOUS)
        assert svc.call("POST", "/arm") == (200, "")
        assert json.loads(recv(rx)[0])["frame_number"] == 1
    svc.proc.send_signal(sig)
    status, _ = svc.finish(timeout=15)
    assert status == 0, svc.log()

    if running:
        # Every frame up to the end-of-series message, in order, none after.
        number = 1
        while True:
            header, data = recv(rx)
            if header == END_OF_SERIES:
                assert data == b""
                break
            number += 1
            assert json.loads(header)["frame_number"] == number
        assert rx.poll(200) == 0
    else:
        assert rx.poll(200) == 0

    log = svc.messages()
    name = signal.Signals(sig).name
    assert log.count(f"received {name}, shutting down") == 1, log
    assert log[-1] == "service stopped: camera closed, Andor SDK finalised", log
    assert ("stopped by stopChan" in log) == running


def reachable(host, port):
    try:
        socket.create_connection((host, port), timeout=2).close()
        return True
    except OSError:
        return False


@pytest.mark.parametrize("address", [None, "127.0.0.1"])
def test_listen_address_keeps_all_three_ports_off_other_addresses(service, address):
    svc = service(args=["-listen-address", address] if address else [])
    # The stream works on the chosen address (before the probes below, which
    # the endpoint would count as receivers for a moment).
    rx = svc.receiver()
    svc.configure([("ExposureTime", 0.001), ("FrameRate", 200), ("CycleMode", "Fixed"), ("FrameCount", 1)])
    assert svc.call("POST", "/arm") == (200, "")
    assert json.loads(recv(rx)[0])["frame_number"] == 1
    assert recv(rx)[0] == END_OF_SERIES

    ports = (svc.control, svc.data, svc.meta)
    assert [reachable("127.0.0.1", p) for p in ports] == [True] * 3
    assert [reachable("127.0.0.2", p) for p in ports] == [address is None] * 3
    if address:
        log = svc.messages()
        assert f"listening on {address} only" in log
        assert f"streamer data socket bound to tcp://{address}:{svc.data}" in log
        assert f"streamer meta socket bound to tcp://{address}:{svc.meta}" in log


@pytest.mark.parametrize("address,want", [
    ("192.0.2.1", "error: could not bind to data socket for publishing on tcp://192.0.2.1:{data}: "
                  "Cannot assign requested address\n"),
    ("a" * 64 + ".invalid", 'error: could not resolve listen address "' + "a" * 64 + '.invalid": '),
], ids=["not on this host", "no such name"])
def test_unusable_listen_address_ends_start_up(service, address, want):
    svc = service(args=["-listen-address", address], wait=False)
    status, out = svc.finish()
    assert status == 1, svc.log()
    want = want.format(data=svc.data)
    assert out.startswith(want) and out.count("\n") == 1, out


def request(port, method, path, body=None, token=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        headers = {"Authorization": f"Bearer {token}"} if token is not None else {}
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read().decode()
    finally:
        conn.close()


def test_token_guards_changes_not_reads(service, tmp_path):
    token = "Xy7-secret_token"
    token_file = tmp_path / "token"
    token_file.write_text(f"\n  {token}\t\n")
    svc = service(args=["-token-file", str(token_file)])
    port = svc.control
    config = json.dumps({"detector_config": [{"feature": "FrameRate", "value": 33}]})
    rate_before = json.loads(request(port, "GET", "/configuration")[1])["detector_config"]["FrameRate"]
    assert rate_before != 33

    missing = (401, "401 Unauthorized: missing bearer token\n")
    wrong = (401, "401 Unauthorized: wrong bearer token\n")
    for tok, want in [(None, missing), ("", missing), ("wrong", wrong), (token + "x", wrong)]:
        assert request(port, "PUT", "/user-image-appendix", "changed", tok) == want, tok
        assert request(port, "POST", "/configuration", config, tok) == want, tok
        assert request(port, "POST", "/reset", None, tok) == want, tok
    # Nothing changed.
    assert request(port, "GET", "/user-image-appendix") == (200, "")
    assert json.loads(request(port, "GET", "/configuration")[1])["detector_config"]["FrameRate"] == rate_before

    assert request(port, "PUT", "/user-image-appendix", "changed", token) == (200, "")
    assert request(port, "POST", "/configuration", config, token) == (200, "")
    assert request(port, "GET", "/user-image-appendix") == (200, "changed")
    assert json.loads(request(port, "GET", "/configuration")[1])["detector_config"]["FrameRate"] == 33
    assert request(port, "GET", "/state")[0] == 200

    log = svc.log()
    assert token not in log
    assert svc.messages().count("PUT /user-image-appendix: 401 Unauthorized: wrong bearer token") == 2


@pytest.mark.parametrize("content,want", [
    (None, 'error: could not read token file "{}": No such file or directory\n'),
    (" \n", 'error: token file "{}" holds no token\n'),
], ids=["missing", "blank"])
def test_unusable_token_file_ends_start_up(service, tmp_path, content, want):
    path = tmp_path / "token"
    if content is not None:
        path.write_text(content)
    svc = service(args=["-token-file", str(path)], wait=False)
    assert svc.finish() == (1, want.format(path)), svc.log()
    assert not any(m.startswith("serving control port") for m in svc.messages())
