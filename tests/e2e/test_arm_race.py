"""Arms that race: several POST /arm at the same moment on a fresh service,
whose first arm makes the frame buffers. Exactly one arms; the others are
refused; the one series arrives whole and the service lives on."""
import json
import threading

from test_serve_support import recv

FULL_SENSOR = ""  # the simulator's own 2560 x 2160


def test_simultaneous_arms_make_one_series(service):
    # 64 MiB: 6 full-sensor buffers, made by the first arm; 5 frames/s, so
    # that a sanitizer build, which moves a full frame far more slowly, loses
    # none of them either.
    svc = service(sim=FULL_SENSOR, args=["-send-queue-mb", "64"])
    svc.configure([("CycleMode", "Fixed"), ("FrameCount", 10), ("TriggerMode", "Internal"), ("FrameRate", 5)])
    rx = svc.receiver()
    answers = []
    go = threading.Barrier(4)

    def arm():
        go.wait()
        answers.append(svc.call("POST", "/arm"))

    threads = [threading.Thread(target=arm) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert sorted(answers) == [(200, "")] + [(500, "already running\n")] * 3, answers

    numbers = []
    while True:
        header, data = recv(rx, timeout=30)
        number = json.loads(header)["frame_number"]
        if number == 0:
            break
        numbers.append(number)
        assert len(data) == 2560 * 2160 * 2
    assert numbers == list(range(1, 11))
    svc.wait_state("IDLE", timeout=30)
    assert svc.proc.poll() is None, svc.log()
