"""Fixtures for the tests of the Python package (python/lumrake): the
end-to-end tests' running service on the simulated camera, and the package
itself from the checkout."""
import importlib.machinery
import pathlib
import sys
import types

ROOT = pathlib.Path(__file__).resolve().parents[2]
E2E = ROOT / "tests" / "e2e"
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(E2E))


def _load(name, path):
    """The Python file at path run as a module of the given name."""
    module = types.ModuleType(name)
    module.__file__ = str(path)
    importlib.machinery.SourceFileLoader(name, str(path)).exec_module(module)
    return module


# The end-to-end tests' fixtures (lumrake_bin, sim_env, service). Their
# helpers import free_port "from conftest", which is this module here.
_e2e = _load("e2e_conftest", E2E / "conftest.py")
free_port = _e2e.free_port
lumrake_bin, sim_env, service = _e2e.lumrake_bin, _e2e.sim_env, _e2e.service

# The streams of the tests get glibc's thresholds without writing 128 MB of
# heap first (which only the first stream of a process does, and which
# costs seconds on a busy machine).
import lumrake  # noqa: E402

lumrake.keep_large_blocks(warm_bytes=0)
