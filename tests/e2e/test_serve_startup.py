"""Start-up of `lumrake serve`: the order of its stages and how each failing
stage ends the process."""
import os
import socket
import subprocess

import pytest

from test_serve_support import free_ports



def test_start_up_logs_its_stages_in_order(service, lumrake_bin, sim_env):
    svc = service()
    version = subprocess.run([lumrake_bin, "version"], env=sim_env, capture_output=True, text=True, check=True)
    fields = dict(line.split(":", 1) for line in version.stdout.splitlines())
    fields = {k: v.strip() for k, v in fields.items()}

    log = svc.messages()
    stages = [
        f"starting service with build meta; version: {fields['Version']}, build time: {fields['Build time']}, "
        f"git hash: {fields['Git hash']}",
        f"streamer data socket bound to tcp://*:{svc.data}",
        f"streamer meta socket bound to tcp://*:{svc.meta}",
        "handle opened to device: Simulated sCMOS",
        f"serving control port {svc.control} and data port {svc.data} and meta port {svc.meta}",
    ]
    positions = [log.index(line) for line in stages]
    assert positions == sorted(positions) and positions[0] == 0, log
    assert svc.proc.poll() is None


def listening_on(port):
    s = socket.socket()
    s.bind(("0.0.0.0", port))
    s.listen()
    return s


@pytest.mark.parametrize("case", ["data port taken", "no camera", "control port taken", "control port invalid"])
def test_start_up_failures_end_with_status_1(case, service):
    control, data, meta = free_ports(3)
    sim = "width=64,height=32"
    blocker = None
    if case == "data port taken":
        blocker = listening_on(data)
        want = f"error: could not bind to data socket for publishing on tcp://*:{data}: Address already in use\n"
        reached, not_reached = [], ["handle opened to device: Simulated sCMOS"]
    elif case == "no camera":
        sim = "cameras=0"
        want = "error: unable to open Andor3 camera: no device present (device count: 0)\n"
        reached, not_reached = [f"streamer data socket bound to tcp://*:{data}"], ["serving control port"]
    elif case == "control port taken":
        blocker = listening_on(control)
        want = (f"error: unable to run HTTP server on port {control}: "
                f"listen tcp :{control}: bind: address already in use\n")
        reached, not_reached = ["handle opened to device: Simulated sCMOS"], []
    else:
        control = 70000
        want = ("error: unable to run HTTP server on port 70000: "
                "listen tcp :70000: bind: invalid port (must be 0 to 65535)\n")
        reached, not_reached = ["handle opened to device: Simulated sCMOS"], []
    try:
        svc = service(sim=sim, ports=(control, data, meta), wait=False)
        status, out = svc.finish()
    finally:
        if blocker:
            blocker.close()
    assert (status, out) == (1, want), svc.log()
    log = svc.messages()
    for line in reached:
        assert line in log
    for prefix in not_reached:
        assert not any(m.startswith(prefix) for m in log), log


@pytest.mark.parametrize("flag,value,want", [
    ("-send-queue-mb", "0", "invalid send queue size 0 MiB: must be 1 to 1099511627776"),
    ("-camera-buffers", "0", "invalid number of camera buffers 0: must be 1 to 1000"),
    ("-camera-buffers", "1001", "invalid number of camera buffers 1001: must be 1 to 1000"),
])
def test_out_of_range_buffer_options_stop_serve_with_a_clear_error(service, flag, value, want):
    svc = service(args=[flag, value], wait=False)
    status, out = svc.finish()
    assert (status, out) == (1, f"error: {want}\n")


def test_token_file_that_is_no_regular_file_ends_start_up_at_once(service, tmp_path):
    # A FIFO no one writes to would block the read, and start-up with it.
    fifo = tmp_path / "token"
    os.mkfifo(fifo)
    svc = service(args=["-token-file", str(fifo)], wait=False)
    assert svc.finish(timeout=10) == (1, f'error: could not read token file "{fifo}": not a regular file\n'), svc.log()
    assert not any(m.startswith("serving control port") for m in svc.messages())
