"""The command line as a user meets it: usage texts, option errors, exit
statuses and the version sub-command, run against the real binary."""
import json
import re
import subprocess

import pytest

PROGRAM_USAGE = (
    "Name: lumrake\n"
    "Usage: lumrake <sub-command>\n"
    "Sub commands:\n"
    "  version    - Outputs build version\n"
    "  serve      - Starts the server (main functionality)\n"
    "  devices    - List devices\n"
    "  configdump - Outputs all features for the given device\n"
    "  record     - Records the stream into one HDF5 file per series\n"
)
NO_SUBCOMMAND = "error: valid subcommand expected\n" + PROGRAM_USAGE

VERSION_USAGE = "Outputs build version\nUsage: version [options] \n\nOptions:\n"
VERSION_OPTIONS = "  -structured\n    \toutput build version as structured data\n"

SERVE_USAGE = "Starts the server (main functionality)\nUsage: serve [options] \n\nOptions:\n"
SERVE_OPTIONS = (
    "  -allowed-hosts string\n"
    "    \tComma-separated host names the control port answers to besides its own address; a request with another "
    "Host header gets 421. Empty: Host is not checked\n"
    "  -camera-buffers int\n"
    "    \tFewest frame buffers lent to the camera (more when -send-queue-mb holds more), each one image in size "
    "(e.g. 11 MB at full frame) (default 2)\n"
    "  -control-port int\n"
    "    \tControl port (HTTP) (default 22000)\n"
    "  -data-allow string\n"
    "    \tComma-separated IPv4/IPv6 addresses or CIDR networks (e.g. 127.0.0.1,10.0.0.0/8) the data port lets "
    "receivers connect from; others are refused in their ZeroMQ handshake. Empty: every address\n"
    "  -data-port int\n"
    "    \tData port (Orvane ZMQ PUSH) (default 22001)\n"
    "  -heartbeat\n"
    "    \tMakes the streamer send heartbeat pulses. Can be good to keep networks alive\n"
    "  -heartbeat-interval int\n"
    "    \tHow often to send heartbea message in seconds (default 10)\n"
    "  -http-idle-timeout int\n"
    "    \tSeconds an idle persistent control connection is kept open (default 60)\n"
    "  -http-max-connections int\n"
    "    \tOpen control connections at most; above it the longest idle one is closed to make room, and with none "
    "idle the new one is answered 503 and closed (default 1000)\n"
    "  -http-max-connections-per-client int\n"
    "    \tOpen control connections from one client address at most (0: a quarter of -http-max-connections); "
    "above it that client's longest idle connection is closed\n"
    "  -http-request-timeout int\n"
    "    \tSeconds a control client has to send a request's headers and body (default 30)\n"
    "  -listen-address string\n"
    "    \tAddress (IPv4, IPv6 or host name) the control, data and meta ports listen on; empty: all interfaces\n"
    "  -meta-port int\n"
    "    \tMeta port (Orvane ZMQ PUB) (default 22002)\n"
    "  -receiver-block int\n"
    "    \tConsecutive frames dealt to one receiver before the next one's turn (with -receivers) (default 1)\n"
    "  -receivers int\n"
    "    \tReceivers the frames are dealt among (1 to 64), one on each data port from -data-port on; frame n goes "
    "to receiver ((n-1) / -receiver-block) mod N, every other message to all (default 1)\n"
    "  -send-queue-mb int\n"
    "    \tMost MiB of frames in flight, the camera's buffers included; when all of them wait for the receiver the "
    "camera drops frames (default 1024)\n"
    "  -series-messages\n"
    "    \tSends a start message before every acquisition's first frame, the series' id in every frame header and "
    "the series' counts in its end message\n"
    "  -token-file string\n"
    "    \tFile holding the token every request but GET and HEAD must send as 'Authorization: Bearer <token>'\n"
)

DEVICES_USAGE = "List devices\nUsage: devices \n"

CONFIGDUMP_USAGE = (
    "Outputs all features for the given device\n"
    "Usage: configdump [options] <device-id>\n"
    "\n"
    "Arguments:\n"
    "  device-id\n"
    "\tID (index) of devices as given by the 'devices' command\n"
    "\n"
    "Options:\n"
)
CONFIGDUMP_OPTIONS = (
    "  -show-all\n"
    "    \tinclude features that are not implemented\n"
    "  -structured\n"
    "    \toutput config as structured data\n"
)

# (arguments, standard output, standard error, exit status)
CASES = [
    # No usable sub-command word.
    ([], NO_SUBCOMMAND, "", 2),
    (["Serve"], NO_SUBCOMMAND, "", 2),
    (["serv"], NO_SUBCOMMAND, "", 2),
    (["--"], NO_SUBCOMMAND, "", 2),
    (["-"], NO_SUBCOMMAND, "", 2),
    (["--", "version"], NO_SUBCOMMAND, "", 2),
    # Words in front of the sub-command.
    (["-h", "version"], PROGRAM_USAGE, "", 0),
    (["--help"], PROGRAM_USAGE, "", 0),
    (["-x", "version"], PROGRAM_USAGE, "flag provided but not defined: -x\n", 2),
    (["---h"], PROGRAM_USAGE, "bad flag syntax: ---h\n", 2),
    # Help after the sub-command, also after options.
    (["version", "-h"], VERSION_USAGE, VERSION_OPTIONS, 0),
    (["serve", "-control-port", "0x10", "-h"], SERVE_USAGE, SERVE_OPTIONS, 0),
    (["devices", "--help"], DEVICES_USAGE, "", 0),
    (["configdump", "-structured", "-help"], CONFIGDUMP_USAGE, CONFIGDUMP_OPTIONS, 0),
    # Option errors after the sub-command.
    (["version", "-bad"], VERSION_USAGE, "flag provided but not defined: -bad\n" + VERSION_OPTIONS, 2),
    (["devices", "-v"], DEVICES_USAGE, "flag provided but not defined: -v\n", 2),
    (["serve", "-control-port"], SERVE_USAGE, "flag needs an argument: -control-port\n" + SERVE_OPTIONS, 2),
    (["serve", "-data-port", "0x_1"], SERVE_USAGE,
     'invalid value "0x_1" for flag -data-port: parse error\n' + SERVE_OPTIONS, 2),
    (["serve", "--meta-port=99999999999999999999"], SERVE_USAGE,
     'invalid value "99999999999999999999" for flag -meta-port: value out of range\n' + SERVE_OPTIONS, 2),
    (["serve", "-heartbeat=yes"], SERVE_USAGE,
     'invalid boolean value "yes" for -heartbeat: parse error\n' + SERVE_OPTIONS, 2),
    (["configdump", "-1"], CONFIGDUMP_USAGE, "flag provided but not defined: -1\n" + CONFIGDUMP_OPTIONS, 2),
    # Wrong number of positional words.
    (["serve", "-heartbeat", "false"], "error: unknown argument(s): false\n" + SERVE_USAGE, SERVE_OPTIONS, 2),
    (["version", "a", "b"], "error: unknown argument(s): a, b\n" + VERSION_USAGE, VERSION_OPTIONS, 2),
    (["devices", "x"], "error: unknown argument(s): x\n" + DEVICES_USAGE, "", 2),
    (["configdump", "0", "-structured"],
     "error: unknown argument(s): -structured\n" + CONFIGDUMP_USAGE, CONFIGDUMP_OPTIONS, 2),
    (["configdump"], "error: missing argument(s): device-id\n" + CONFIGDUMP_USAGE, CONFIGDUMP_OPTIONS, 2),
    # The action refuses the device id.
    (["configdump", "abc"], "error: 'abc' is not a valid device id: parsing \"abc\": invalid syntax\n", "", 1),
    (["configdump", "-show-all", "99999999999999999999"],
     "error: '99999999999999999999' is not a valid device id: "
     "parsing \"99999999999999999999\": value out of range\n", "", 1),
]


def run(lumrake_bin, env, args):
    return subprocess.run([lumrake_bin, *args], env=env, capture_output=True, text=True, timeout=30)


@pytest.mark.parametrize("args,stdout,stderr,status", CASES, ids=[" ".join(c[0]) or "<none>" for c in CASES])
def test_command_line(lumrake_bin, sim_env, args, stdout, stderr, status):
    result = run(lumrake_bin, sim_env, args)
    assert result.stdout == stdout
    assert result.stderr == stderr
    assert result.returncode == status


def test_version_text_and_json_agree(lumrake_bin, sim_env):
    text = run(lumrake_bin, sim_env, ["version"])
    assert text.returncode == 0 and text.stderr == ""
    lines = text.stdout.splitlines(keepends=True)
    assert len(lines) == 5
    labels = ["Version:", "Build time:", "Git URL:", "Git hash:", "Camera:"]
    values = []
    for line, label in zip(lines, labels):
        assert line.startswith(label.ljust(12) + " "), line
        values.append(line[13:-1])
    assert values[0] == "0.1.0"
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 UTC", values[1]), values[1]
    assert lines[4] == "Camera:      Andor3\n"

    structured = run(lumrake_bin, sim_env, ["version", "-structured"])
    assert structured.returncode == 0 and structured.stderr == ""
    assert structured.stdout.count("\n") == 1 and structured.stdout.endswith("\n")
    meta = json.loads(structured.stdout)
    assert list(meta) == ["version", "build_time", "git_url", "git_hash", "camera"]
    assert structured.stdout == json.dumps(meta, separators=(",", ":")) + "\n"
    date, time = values[1].split()[:2]
    assert meta == {
        "version": values[0],
        "build_time": f"{date}T{time}Z",
        "git_url": values[2],
        "git_hash": values[3],
        "camera": "Andor3",
    }


def test_version_follows_the_local_zone(lumrake_bin, sim_env):
    sim_env["TZ"] = "XST-5:30"
    text = run(lumrake_bin, sim_env, ["version"]).stdout.splitlines()[1]
    assert re.fullmatch(r"Build time:  \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0530 XST", text), text
    meta = json.loads(run(lumrake_bin, sim_env, ["version", "-structured"]).stdout)
    assert meta["build_time"].endswith("+05:30")
