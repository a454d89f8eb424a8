"""Shared fixtures for the end-to-end tests: they drive the real binary."""
import os
import pathlib
import socket

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def lumrake_bin():
    path = pathlib.Path(os.environ.get("LUMRAKE_BIN", ROOT / "build" / "lumrake"))
    if not path.exists():
        pytest.fail(f"{path} not built: run make build")
    return str(path)


def free_port():
    """A TCP port nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
