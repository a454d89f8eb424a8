"""The Debian package that `make package` builds: unpacked with dpkg-deb, its
program runs, its unit file verifies, and it depends on exactly the packages
that hold the libraries the program loads.

Run by `make package-test`, which builds the package first and names its
folder in LUMRAKE_DEB_DIR."""
import os
import pathlib
import re
import shutil
import subprocess

import pytest

DEB_DIR = os.environ.get("LUMRAKE_DEB_DIR")
pytestmark = pytest.mark.skipif(not DEB_DIR, reason="needs LUMRAKE_DEB_DIR: run make package-test")

UNIT = "lib/systemd/system/lumrake.service"
DEFAULTS = "etc/default/lumrake"


def run(*cmd, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, check=True, **kwargs).stdout


@pytest.fixture(scope="module")
def deb():
    debs = sorted(pathlib.Path(DEB_DIR).glob("lumrake_*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    run("dpkg-deb", "-x", str(deb), str(root))
    return root


def test_program_runs_from_the_package(deb, unpacked):
    out = run(str(unpacked / "usr/bin/lumrake"), "version")
    fields = {k: v.strip() for k, v in (line.split(":", 1) for line in out.splitlines())}
    assert fields["Version"] == run("dpkg-deb", "-f", str(deb), "Version").strip()


def test_unit_runs_serve_with_the_settings_file_and_verifies(unpacked, tmp_path):
    unit = (unpacked / UNIT).read_text()
    lines = set(unit.splitlines())
    for want in ["EnvironmentFile=-/etc/default/lumrake", "ExecStart=/usr/bin/lumrake serve $LUMRAKE_OPTS",
                 "Restart=on-failure", "WantedBy=multi-user.target"]:
        assert want in lines, unit
    stop = re.search(r"^TimeoutStopSec=(\d+)$", unit, re.M)
    assert stop and int(stop.group(1)) > 10, "systemd must not kill it before its own 10 s bound"
    assert re.search(r'^LUMRAKE_OPTS=""$', (unpacked / DEFAULTS).read_text(), re.M)

    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze not installed")
    # Verified where the package was unpacked: the same unit with its paths
    # moved there.
    local = tmp_path / "lumrake.service"
    local.write_text(unit.replace("/usr/bin/lumrake", str(unpacked / "usr/bin/lumrake"))
                         .replace("/etc/default/lumrake", str(unpacked / DEFAULTS)))
    verify = subprocess.run(["systemd-analyze", "verify", str(local)], capture_output=True, text=True)
    assert (verify.returncode, verify.stderr) == (0, ""), verify.stderr


def test_installing_enables_and_starts_nothing(deb, tmp_path):
    run("dpkg-deb", "-e", str(deb), str(tmp_path))
    assert (tmp_path / "conffiles").read_text().split() == ["/etc/default/lumrake"]
    for script in ["postinst", "prerm", "postrm"]:
        text = (tmp_path / script).read_text()
        assert not re.search(r"\b(enable|start|restart|reload-or-restart)\b", text), (script, text)


def owning_package(path):
    """The installed package that holds path (also through the /usr merge)."""
    real = os.path.realpath(path)
    candidates = {path, real}
    for p in list(candidates):
        candidates.add(p[4:] if p.startswith("/usr/") else "/usr" + p)
    for p in candidates:
        found = subprocess.run(["dpkg-query", "-S", p], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(":", 1)[0]
    raise AssertionError(f"no package holds {path}")


def test_dependencies_are_the_packages_of_the_loaded_libraries(deb, unpacked):
    binary = str(unpacked / "usr/bin/lumrake")
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", run("readelf", "-d", binary))
    resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", run("ldd", binary), re.M))
    # A library linked by its path (one without a SONAME) is needed by that path.
    resolved.update({name: name for name in needed if name.startswith("/")})
    assert set(needed) <= set(resolved), (needed, resolved)
    want = {owning_package(resolved[name]) for name in needed}

    depends = run("dpkg-deb", "-f", str(deb), "Depends")
    got = {re.sub(r"\s*\(.*\)", "", d).strip() for d in depends.split(",")}
    assert got == want, depends
