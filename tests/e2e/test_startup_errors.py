"""`lumrake serve` that cannot start: the reason is on standard output, as
always, and in the log on standard error too, so that `serve 2>serve.log`
keeps it."""
import socket

import pytest

from test_serve_support import free_ports


def listening_on(port):
    s = socket.socket()
    s.bind(("0.0.0.0", port))
    s.listen()
    return s


def start_with_data_port_taken(service):
    control, data, meta = free_ports(3)
    blocker = listening_on(data)
    try:
        svc = service(ports=(control, data, meta), wait=False)
        status, out = svc.finish()
    finally:
        blocker.close()
    return svc, status, out


def test_taken_data_port_ends_serve_with_the_reason_and_the_port_in_the_log(service):
    svc, status, out = start_with_data_port_taken(service)
    want = f"could not bind to data socket for publishing on tcp://*:{svc.data}: Address already in use"
    assert (status, out) == (1, f"error: {want}\n"), svc.log()
    log = svc.messages()
    assert log[-1] == f"error: {want}", svc.log()
    assert not any(m.startswith("streamer data socket bound") for m in log), log


@pytest.mark.parametrize("sim,args,reason", [
    ("cameras=0", [], "unable to open Andor3 camera: no device present (device count: 0)"),
    ("width=64,height=32", ["-camera-buffers", "0"], "invalid number of camera buffers 0: must be 1 to 1000"),
])
def test_other_start_up_failures_are_logged_too(service, sim, args, reason):
    svc = service(sim=sim, args=args, wait=False)
    status, out = svc.finish()
    assert (status, out) == (1, f"error: {reason}\n"), svc.log()
    assert svc.messages()[-1] == f"error: {reason}", svc.log()
