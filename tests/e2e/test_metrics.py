"""GET /metrics: the Prometheus text exposition, read with the reference
parser (Debian's python3-prometheus-client), against what the service says
of itself in GET /statistics and GET /state."""
import http.client
import json

from prometheus_client.parser import text_string_to_metric_families

from test_serve_support import recv

FAST = [("ExposureTime", 0.001), ("FrameRate", 200)]


def scrape(svc):
    conn = http.client.HTTPConnection("127.0.0.1", svc.control, timeout=10)
    try:
        conn.request("GET", "/metrics")
        resp = conn.getresponse()
        text = resp.read().decode()
    finally:
        conn.close()
    assert resp.status == 200, (
        f"GET /metrics answered {resp.status} {text!r}: is ControllerApplication::Metrics wired in serve.cpp?")
    assert resp.getheader("Content-Type") == "text/plain; version=0.0.4; charset=utf-8"
    samples = {}
    types = {}
    for family in text_string_to_metric_families(text):
        types[family.name] = family.type
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples, types


def post(svc, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", svc.control, timeout=10)
    try:
        conn.request("POST", path, body=body, headers={"Authorization": "Bearer s3cret"})
        return conn.getresponse().status
    finally:
        conn.close()


def test_metrics_parse_and_count_what_was_sent(service, tmp_path):
    token = tmp_path / "token"
    token.write_text("s3cret")
    # With a token: /metrics, like /state, needs none.
    svc = service(args=["-token-file", str(token)])
    samples, types = scrape(svc)
    assert samples[("lumrake_frames_sent_total", ())] == 0
    assert samples[("lumrake_state", (("state", "IDLE"),))] == 1
    assert samples[("lumrake_state", (("state", "RUNNING"),))] == 0
    assert types["lumrake_frames_sent"] == "counter"  # the parser drops _total from a counter's family
    assert types["lumrake_state"] == "gauge"

    frames = 5
    doc = {"detector_config": [{"feature": k, "value": v}
                               for k, v in FAST + [("CycleMode", "Fixed"), ("FrameCount", frames)]]}
    assert post(svc, "/configuration", json.dumps(doc)) == 200
    rx = svc.receiver()
    assert post(svc, "/arm") == 200
    for _ in range(frames + 1):
        recv(rx)
    svc.wait_state("IDLE")

    stats = json.loads(svc.request("GET", "/statistics")[1])
    samples, _ = scrape(svc)
    assert samples[("lumrake_frames_sent_total", ())] == stats["frames_sent"] == frames
    assert samples[("lumrake_bytes_sent_total", ())] == stats["bytes_sent"] > 0
    assert samples[("lumrake_frames_lost_total", ())] == stats["frames_lost"]
    assert samples[("lumrake_acquisitions_total", (("end", "completed"),))] == 1
    assert samples[("lumrake_receivers", ())] == stats["receivers"] == 1
    meta = svc.state()["build_meta"]
    info = [k for k in samples if k[0] == "lumrake_build_info"]
    assert len(info) == 1 and samples[info[0]] == 1
    labels = dict(info[0][1])
    assert (labels["version"], labels["git_hash"], labels["camera"]) == (meta["version"], meta["git_hash"],
                                                                         meta["camera"])
    assert post(svc, "/metrics") == 405


def test_counters_add_up_each_acquisition_and_never_go_down(service):
    """After each acquisition the counters have grown by what /statistics
    says of it, whether it completed, was stopped or failed; a reset leaves
    them as they are."""
    svc = service()
    names = ("lumrake_frames_sent_total", "lumrake_bytes_sent_total", "lumrake_frames_lost_total",
             "lumrake_send_wait_seconds_total")

    def counters():
        samples, _ = scrape(svc)
        out = {n: samples[(n, ())] for n in names}
        for end in ("completed", "stopped", "failed"):
            out[end] = samples[("lumrake_acquisitions_total", (("end", end),))]
        return out

    def grew_by_last_acquisition(before, ended):
        stats = json.loads(svc.request("GET", "/statistics")[1])
        after = counters()
        assert after["lumrake_frames_sent_total"] == before["lumrake_frames_sent_total"] + stats["frames_sent"]
        assert after["lumrake_bytes_sent_total"] == before["lumrake_bytes_sent_total"] + stats["bytes_sent"]
        assert after["lumrake_frames_lost_total"] == before["lumrake_frames_lost_total"] + stats["frames_lost"]
        assert after["lumrake_send_wait_seconds_total"] >= before["lumrake_send_wait_seconds_total"]
        for end in ("completed", "stopped", "failed"):
            assert after[end] == before[end] + (end == ended), (end, before, after)
        return after

    rx = svc.receiver()
    seen = counters()
    # Completed: a Fixed series of 3.
    svc.configure(FAST + [("CycleMode", "Fixed"), ("FrameCount", 3)])
    assert svc.call("POST", "/arm") == (200, "")
    for _ in range(4):
        recv(rx)
    svc.wait_state("IDLE")
    seen = grew_by_last_acquisition(seen, "completed")
    # Stopped: a Continuous run, stopped after a few frames.
    svc.configure(FAST + [("CycleMode", "Continuous"), ("FrameCount", 0)])
    assert svc.call("POST", "/arm") == (200, "")
    for _ in range(3):
        recv(rx)
    assert svc.call("POST", "/stop") == (200, "")
    seen = grew_by_last_acquisition(seen, "stopped")
    # Failed: the receiver leaves mid-run.
    while rx.poll(100):
        rx.recv_multipart()
    assert svc.call("POST", "/arm") == (200, "")
    recv(rx)
    rx.close(linger=0)
    svc.wait_state("ERROR")
    seen = grew_by_last_acquisition(seen, "failed")
    assert seen["lumrake_frames_sent_total"] > 0
    # A reset takes nothing back.
    assert svc.call("POST", "/reset") == (200, "")
    assert counters() == seen
