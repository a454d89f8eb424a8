"""Shared fixtures for the end-to-end tests: they drive the real binary."""
import os
import pathlib
import random
import socket

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def lumrake_bin():
    path = pathlib.Path(os.environ.get("LUMRAKE_BIN", ROOT / "build" / "lumrake"))
    if not path.exists():
        pytest.fail(f"{path} not built: run make build")
    return str(path)


def _ephemeral_low():
    try:
        return int(pathlib.Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


# Ports are chosen below the system's ephemeral range: a port from that range
# can be taken, between the test's choosing it and the service's binding it,
# as the local end of any outgoing connection on the machine (the tests open
# thousands), and the service then fails to start with "address already in
# use". Each port is handed out once per test session.
_PORT_HIGH = _ephemeral_low()
_PORT_LOW = max(1024, _PORT_HIGH - 12000)
_handed_out = set()


def free_port():
    """A TCP port below the ephemeral range that nothing listens on or is
    connected from right now, not handed out before in this session."""
    for _ in range(10000):
        port = random.randrange(_PORT_LOW, _PORT_HIGH)
        if port in _handed_out:
            continue
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        _handed_out.add(port)
        return port
    raise AssertionError(f"no free TCP port in {_PORT_LOW}..{_PORT_HIGH - 1}")


@pytest.fixture
def sim_env():
    """Environment for running lumrake on the simulated camera."""
    env = dict(os.environ)
    env["LUMRAKE_ATCORE"] = "sim"
    env.pop("LUMRAKE_SIM", None)
    env["TZ"] = "UTC"
    return env


@pytest.fixture
def service(lumrake_bin, sim_env):
    """start(**options) runs `lumrake serve` on the simulated camera; every
    service started is stopped when the test ends."""
    from test_serve_support import Service

    started = []

    def start(**kwargs):
        svc = Service(lumrake_bin, sim_env, **kwargs)
        started.append(svc)
        return svc

    yield start
    for svc in started:
        svc.close()
