"""The Debian packages that `make package` builds. lumrake: unpacked with
dpkg-deb, its program runs, its unit file verifies, and it depends on exactly
the packages that hold the libraries the program loads. python3-lumrake: the
modules of python/lumrake and the example receiver, architecture all,
installed into a fresh virtual environment (with the system's packages) it
imports and runs. Both carry a copyright file.

Run by `make package-test`, which builds the package first and names its
folder in LUMRAKE_DEB_DIR."""
import filecmp
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

DEB_DIR = os.environ.get("LUMRAKE_DEB_DIR")
pytestmark = pytest.mark.skipif(not DEB_DIR, reason="needs LUMRAKE_DEB_DIR: run make package-test")

ROOT = pathlib.Path(__file__).resolve().parents[2]
UNIT = "lib/systemd/system/lumrake.service"
PYTHON_DIR = "usr/lib/python3/dist-packages/lumrake"
PYTHON_DOC = "usr/share/doc/python3-lumrake"
DEFAULTS = "etc/default/lumrake"


def run(*cmd, **kwargs):
    return subprocess.run(cmd, capture_output=True, text=True, check=True, **kwargs).stdout


def only_deb(pattern):
    """The one package in DEB_DIR whose file name matches pattern."""
    debs = sorted(pathlib.Path(DEB_DIR).glob(pattern))
    assert len(debs) == 1, debs
    return debs[0]


def unpack(deb, tmp_path_factory, name):
    """The package's files, unpacked into a fresh folder."""
    root = tmp_path_factory.mktemp(name)
    run("dpkg-deb", "-x", str(deb), str(root))
    return root


@pytest.fixture(scope="module")
def deb():
    return only_deb("lumrake_*.deb")


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    return unpack(deb, tmp_path_factory, "root")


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


def test_both_packages_carry_the_copyright_file(unpacked, python_unpacked):
    want = (ROOT / "packaging" / "copyright").read_text()
    assert "lumrake" in want
    for root, name in [(unpacked, "lumrake"), (python_unpacked, "python3-lumrake")]:
        assert (root / "usr/share/doc" / name / "copyright").read_text() == want


# --- python3-lumrake ---


@pytest.fixture(scope="module")
def python_deb():
    return only_deb("python3-lumrake_*.deb")


@pytest.fixture(scope="module")
def python_unpacked(python_deb, tmp_path_factory):
    return unpack(python_deb, tmp_path_factory, "python-root")


def test_python_package_fields(deb, python_deb, tmp_path):
    field = lambda name: run("dpkg-deb", "-f", str(python_deb), name).strip()
    assert (field("Package"), field("Architecture"), field("Section")) == ("python3-lumrake", "all", "python")
    assert field("Version") == run("dpkg-deb", "-f", str(deb), "Version").strip()
    depends = {re.sub(r"\s*\(.*\)", "", d).strip() for d in field("Depends").split(",")}
    assert depends == {"python3-zmq", "python3-numpy", "bitshuffle", "python3-h5py"}
    # Byte-compiled on installation and cleaned up on removal, as Debian's
    # Python packages are; no service is touched.
    run("dpkg-deb", "-e", str(python_deb), str(tmp_path))
    assert "py3compile -p python3-lumrake" in (tmp_path / "postinst").read_text()
    assert "py3clean -p python3-lumrake" in (tmp_path / "prerm").read_text()
    assert not (tmp_path / "conffiles").exists()


def test_python_package_holds_the_modules_and_the_example(python_unpacked):
    source = ROOT / "python" / "lumrake"
    modules = sorted(p.name for p in source.glob("*.py"))
    installed = python_unpacked / PYTHON_DIR
    assert sorted(p.name for p in installed.iterdir()) == modules  # no __pycache__, nothing else
    match, mismatch, errors = filecmp.cmpfiles(source, installed, modules, shallow=False)
    assert (mismatch, errors) == ([], [])
    example = python_unpacked / PYTHON_DOC / "examples/receive.py"
    assert filecmp.cmp(example, ROOT / "examples" / "receive.py", shallow=False)
    assert os.access(example, os.X_OK)


def test_python_package_installs_into_a_virtual_environment_and_runs(python_unpacked, tmp_path):
    """The package's files copied into a fresh virtual environment that sees
    the system's packages (zmq, numpy, bitshuffle, h5py): lumrake imports
    from there, and the installed receive.py says when it is connected."""
    venv = tmp_path / "venv"
    run(sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", str(venv))
    python = str(venv / "bin" / "python")
    site = pathlib.Path(run(python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])").strip())
    shutil.copytree(python_unpacked / PYTHON_DIR, site / "lumrake")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    code = ("import json, lumrake, lumrake.stream, lumrake.series, lumrake.client, zmq, h5py, bitshuffle; "
            "print(json.dumps([lumrake.__file__, sorted(lumrake.__all__)]))")
    where, names = json.loads(run(python, "-I", "-c", code, cwd=tmp_path, env=env))
    assert where == str(site / "lumrake" / "__init__.py")
    assert {"Client", "Stream", "open_series", "HTTPError", "FrameGap"} <= set(names)

    import zmq

    context = zmq.Context()
    push = context.socket(zmq.PUSH)
    port = push.bind_to_random_port("tcp://127.0.0.1")
    example = python_unpacked / PYTHON_DOC / "examples/receive.py"
    proc = subprocess.Popen([python, "-I", str(example), "127.0.0.1", str(port), "--once"], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The line comes once the connection is made; a PUSH socket sends
        # only then.
        assert proc.stdout.readline() == f"connected     tcp://127.0.0.1:{port}\n"
        push.send_multipart([b'{"frame_number":0,"image_meta":null,"receiver_config":null,"detector_config":{}}',
                             b""])
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        push.close(linger=0)
        context.term()
    assert (proc.returncode, out, err) == (0, "end-of-series 0 bytes\n", "")
