"""The HTTP/JSON control API of `lumrake serve`, over urllib."""
import json
import time
import urllib.error
import urllib.parse
import urllib.request

__all__ = ["Client", "HTTPError", "AcquisitionError", "KEEP"]


class HTTPError(Exception):
    """A non-2xx answer: its status code and lumrake's own text.

    status is the HTTP status (e.g. 500), text the answer's body as lumrake
    wrote it, without its final newline (e.g. "could not arm: 0 receiver
    connected, must be 1 and only 1"); method and path name the request.
    """

    def __init__(self, status, text, method, path):
        super().__init__(f"{method} {path}: {status} {text}")
        self.status = status
        self.text = text
        self.method = method
        self.path = path


class AcquisitionError(Exception):
    """The service went into ERROR while waiting for another state. state is
    the answer of GET /state (its "error" says why)."""

    def __init__(self, state):
        super().__init__(f"lumrake is in ERROR: {state.get('error', '(no reason given)')}")
        self.state = state


class _Keep:
    def __repr__(self):
        return "KEEP"


# configure()'s default: keep what is in force.
KEEP = _Keep()


def _features(detector):
    """detector_config as the API's list of {"feature", "value"} objects, from
    a mapping (applied in its order), a list of such objects or a list of
    (feature, value) pairs."""
    if detector is None:
        return []
    if isinstance(detector, dict):
        return [{"feature": k, "value": v} for k, v in detector.items()]
    out = []
    for item in detector:
        if isinstance(item, dict):
            out.append(item)
        elif isinstance(item, (tuple, list)) and len(item) == 2:
            out.append({"feature": item[0], "value": item[1]})
        else:
            raise TypeError(f"a detector feature must be a {{feature, value}} object or a (feature, value) pair, "
                            f"not {item!r}")
    return out


class Client:
    """One lumrake service's control port.

    token is sent as "Authorization: Bearer <token>" on every request (the
    service asks for it on all but GET and HEAD when started with
    -token-file); token_file reads it from a file instead, as the service
    does (its content without surrounding white space). timeout bounds each
    request, in seconds (POST /stop answers only once the acquisition has ended).

    Every non-2xx answer raises HTTPError; a service that cannot be reached
    raises urllib's URLError (an OSError).
    """

    def __init__(self, url="http://localhost:22000", token=None, timeout=30.0, token_file=None):
        if "://" not in url:
            url = "http://" + url
        self.url = url.rstrip("/")
        if token_file is not None:
            if token is not None:
                raise ValueError("give token or token_file, not both")
            with open(token_file, encoding="utf-8") as f:
                token = f.read().strip()
        self.token = token
        self.timeout = timeout

    def __repr__(self):
        return f"lumrake.Client({self.url!r})"

    # --- requests ---

    def request(self, method, path, body=None, content_type=None):
        """(status, body bytes) of one request; a non-2xx answer raises
        HTTPError. A dict or list body is sent as JSON."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            content_type = content_type or "application/json"
        elif isinstance(body, str):
            body = body.encode()
        req = urllib.request.Request(self.url + path, data=body, method=method)
        if content_type:
            req.add_header("Content-Type", content_type)
        if self.token is not None:
            req.add_header("Authorization", f"Bearer {self.token}")
        try:
            with urllib.request.urlopen(req, timeout=self.timeout) as answer:
                return answer.status, answer.read()
        except urllib.error.HTTPError as e:
            try:
                text = e.read().decode("utf-8", errors="replace")
            finally:
                e.close()
            raise HTTPError(e.code, text[:-1] if text.endswith("\n") else text, method, path) from None

    def _json(self, path):
        return json.loads(self.request("GET", path)[1])

    def _post(self, path, body=None):
        self.request("POST", path, body)

    # --- the routes ---

    def state(self):
        """GET /state: {"state": "IDLE"|"RUNNING"|"ERROR", "error": …, "build_meta": {…}}."""
        return self._json("/state")

    def statistics(self):
        """GET /statistics: the counters of the running or last acquisition."""
        return self._json("/statistics")

    def configuration(self):
        """GET /configuration: the configuration in force, detector_config
        as an object of every camera feature."""
        return self._json("/configuration")

    def configure(self, detector=None, lz4=None, receiver=KEEP):
        """POST /configuration.

        detector: camera features to set, in order: a dict {feature: value},
        a list of {"feature", "value"} objects or of (feature, value) pairs;
        features not named keep their values. lz4: compress the stream
        (None keeps what is in force). receiver: the receiver_config object
        passed in every frame header (None for none; by default the one in
        force is kept). The service replaces compression and receiver_config
        at every configuration, so the ones kept are read first.
        """
        features = _features(detector)
        if lz4 is None or receiver is KEEP:
            current = self.configuration()
            if lz4 is None:
                lz4 = bool((current.get("streamer_config") or {}).get("lz4_compression"))
            if receiver is KEEP:
                receiver = current.get("receiver_config")
        self._post("/configuration", {"streamer_config": {"lz4_compression": bool(lz4)},
                                      "detector_config": features, "receiver_config": receiver})

    def arm(self):
        """POST /arm: start an acquisition (exactly one receiver must be connected)."""
        self._post("/arm")

    def stop(self):
        """POST /stop: returns once the acquisition has ended."""
        self._post("/stop")

    def reset(self):
        """POST /reset: from ERROR back to IDLE."""
        self._post("/reset")

    def commands(self, names):
        """POST /commands: run camera commands, e.g. ["SoftwareTrigger"]."""
        if isinstance(names, str):
            names = [names]
        self._post("/commands", list(names))

    @property
    def appendix(self):
        """The user image appendix (GET/PUT /user-image-appendix), a text
        copied into every frame header."""
        return self.request("GET", "/user-image-appendix")[1].decode("utf-8")

    @appendix.setter
    def appendix(self, text):
        self.request("PUT", "/user-image-appendix", text, "text/plain; charset=utf-8")

    # --- waiting ---

    def wait(self, state, timeout=30.0, interval=0.02):
        """Waits until GET /state says state ("IDLE", "RUNNING" or "ERROR")
        and returns that answer. Raises AcquisitionError when the service goes
        into ERROR while waiting for another state, TimeoutError after
        timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            now = self.state()
            if now["state"] == state:
                return now
            if now["state"] == "ERROR":
                raise AcquisitionError(now)
            if time.monotonic() >= deadline:
                raise TimeoutError(f"lumrake not {state} within {timeout} s: {now['state']}")
            time.sleep(interval)

    def wait_receivers(self, count=1, timeout=10.0, interval=0.02):
        """Waits until the service counts count receivers on its data port
        ("receivers" of GET /statistics); returns the statistics. Raises
        TimeoutError after timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            stats = self.statistics()
            if stats.get("receivers") == count:
                return stats
            if time.monotonic() >= deadline:
                raise TimeoutError(f"{stats.get('receivers')} receivers connected after {timeout} s, "
                                   f"waiting for {count}")
            time.sleep(interval)

    def acquire(self, frames, rate=None, *, detector=None, lz4=None, receiver=KEEP, wait=True, timeout=None,
                receiver_timeout=10.0):
        """Acquires a Fixed series of frames: configures CycleMode Fixed,
        FrameCount frames and FrameRate rate (when given) after the features
        in detector, waits up to receiver_timeout for the receiver to be
        connected, arms and, with wait, waits for the series to end.

        Returns GET /statistics after the series (with wait) or after the arm.
        A series that ends in ERROR raises AcquisitionError; timeout (by
        default 30 s plus the series' length at rate) raises TimeoutError.
        """
        features = _features(detector) + [{"feature": "CycleMode", "value": "Fixed"},
                                           {"feature": "FrameCount", "value": int(frames)}]
        if rate is not None:
            features.append({"feature": "FrameRate", "value": rate})
        self.configure(features, lz4=lz4, receiver=receiver)
        try:
            self.wait_receivers(1, timeout=receiver_timeout)
        except TimeoutError:
            pass  # the arm says what is wrong in the service's own words
        self.arm()
        if not wait:
            return self.statistics()
        if timeout is None:
            timeout = 30.0 + (frames / rate if rate else 0.0)
        self.wait("IDLE", timeout=timeout)
        return self.statistics()
