"""Shared fixtures for the end-to-end tests: they drive the real binary,
through serve_driver.py (which the soak uses too)."""
import os
import pathlib

import pytest

import serve_driver
from serve_driver import free_port  # noqa: F401  (tests take it from here)

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def lumrake_bin():
    path = pathlib.Path(os.environ.get("LUMRAKE_BIN", ROOT / "build" / "lumrake"))
    if not path.exists():
        pytest.fail(f"{path} not built: run make build")
    return str(path)


@pytest.fixture
def sim_env():
    """Environment for running lumrake on the simulated camera."""
    return serve_driver.sim_env()


@pytest.fixture
def service(lumrake_bin, sim_env):
    """start(**options) runs `lumrake serve` on the simulated camera
    (serve_driver.Service); every service started is stopped when the test
    ends."""
    started = []

    def start(**kwargs):
        svc = serve_driver.Service(lumrake_bin, sim_env, **kwargs)
        started.append(svc)
        return svc

    yield start
    for svc in started:
        svc.close()
