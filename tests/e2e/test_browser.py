"""The status page in a real browser: headless Chromium, driven over its
DevTools protocol, against a running service. Screenshots of the page go
into the build folder (monitor_page.png, monitor_page_phone.png)."""
import base64
import http.client
import itertools
import json
import pathlib
import shutil
import subprocess
import tempfile
import time

import pytest
import websocket

CHROMIUM = shutil.which("chromium")
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"]


class Browser:
    """One headless Chromium with a fresh profile, showing one page."""

    def __init__(self, url, width=1280, height=900, timeout=30.0):
        self.profile = pathlib.Path(tempfile.mkdtemp(prefix="lumrake-chromium-"))
        self._log = open(self.profile.parent / (self.profile.name + ".log"), "wb")
        self.proc = subprocess.Popen(
            [CHROMIUM, *FLAGS, f"--user-data-dir={self.profile}", "--remote-debugging-port=0",
             f"--window-size={width},{height}", url],
            stdout=subprocess.DEVNULL, stderr=self._log)
        self._ids = itertools.count(1)
        self.ws = None
        self.stubs = {}  # URL suffix -> (status, body) for intercept()
        try:
            self._connect(timeout)
        except BaseException:
            self.close()
            raise

    def _connect(self, timeout):
        # Chromium writes the port it picked into the profile.
        port_file = self.profile / "DevToolsActivePort"
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise AssertionError(f"chromium exited with {self.proc.returncode}")
            if port_file.exists() and port_file.read_text().strip():
                port = int(port_file.read_text().split()[0])
                pages = [t for t in self._targets(port) if t.get("type") == "page"]
                if pages:
                    break
            if time.monotonic() > deadline:
                raise AssertionError("chromium did not open its DevTools port")
            time.sleep(0.1)
        self.ws = websocket.create_connection(pages[0]["webSocketDebuggerUrl"], timeout=timeout,
                                              suppress_origin=True)

    @staticmethod
    def _targets(port):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        try:
            conn.request("GET", "/json/list")
            return json.loads(conn.getresponse().read())
        except OSError:
            return []
        finally:
            conn.close()

    def _send(self, method, params):
        id_ = next(self._ids)
        self.ws.send(json.dumps({"id": id_, "method": method, "params": params}))
        return id_

    def call(self, method, **params):
        """Sends one DevTools command and returns its result. Meanwhile
        intercepted requests are answered from self.stubs; other events are
        skipped."""
        id_ = self._send(method, params)
        while True:
            message = json.loads(self.ws.recv())
            if message.get("method") == "Fetch.requestPaused":
                self._answer(message["params"])
            if message.get("id") == id_:
                if "error" in message:
                    raise AssertionError(f"{method}: {message['error']}")
                return message["result"]

    def intercept(self, suffix, status, body):
        """From now on the page's requests for URLs ending in suffix get this answer."""
        self.stubs[suffix] = (status, body)
        self.call("Fetch.enable", patterns=[{"urlPattern": "*" + s} for s in self.stubs])

    def _answer(self, paused):
        for suffix, (status, body) in self.stubs.items():
            if paused["request"]["url"].endswith(suffix):
                self._send("Fetch.fulfillRequest", {
                    "requestId": paused["requestId"], "responseCode": status,
                    "responseHeaders": [{"name": "Content-Type", "value": "application/json"}],
                    "body": base64.b64encode(body.encode()).decode()})
                return
        self._send("Fetch.continueRequest", {"requestId": paused["requestId"]})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise AssertionError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, timeout=20.0):
        """Polls expression until it is truthy; returns its value."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                page = self.evaluate("document.body ? document.body.innerText : ''")
                raise AssertionError(f"not true within {timeout}s: {expression}\npage:\n{page}")
            time.sleep(0.1)

    def click(self, selector):
        """A real mouse click in the middle of the element."""
        box = self.evaluate(f"(() => {{ const e = document.querySelector({json.dumps(selector)});"
                            f" e.scrollIntoView({{block: 'center'}}); const r = e.getBoundingClientRect();"
                            f" return [r.x + r.width / 2, r.y + r.height / 2]; }})()")
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left", clickCount=1)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png", captureBeyondViewport=True)["data"]
        pathlib.Path(path).write_bytes(base64.b64decode(data))

    def close(self):
        if self.ws is not None:
            self.ws.close()
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        self._log.close()
        shutil.rmtree(self.profile, ignore_errors=True)


@pytest.fixture
def browser():
    if CHROMIUM is None:
        pytest.fail("chromium is not installed: run scripts/install-deps.sh")
    opened = []

    def open_page(url, **kwargs):
        b = Browser(url, **kwargs)
        opened.append(b)
        return b

    yield open_page
    for b in opened:
        b.close()


def text(selector):
    """An expression for the element's text; "" until the page has it."""
    return f"(document.querySelector({json.dumps(selector)}) || {{textContent: ''}}).textContent"


# The id of the one header button drawn as the primary one.
HIGHLIGHTED = ("(() => { const b = [...document.querySelectorAll('.buttons button')]"
               ".filter((e) => !e.classList.contains('secondary')); return b.length === 1 ? b[0].id : ''; })()")


def test_page_arms_shows_the_preview_and_stops(service, browser, lumrake_bin):
    build = pathlib.Path(lumrake_bin).parent
    svc = service(sim="width=320,height=240")
    svc.configure([("CycleMode", "Continuous"), ("FrameCount", 0), ("FrameRate", 10), ("ExposureTime", 0.001)],
                  lz4=True)
    rx = svc.receiver()

    page = browser(f"http://127.0.0.1:{svc.control}/")
    page.wait_for(f"{text('#state')} === 'IDLE'")
    page.wait_for(f"{text('#config')}.includes('Continuous') && {text('#config')}.includes('bitshuffle-LZ4')")
    assert page.evaluate(text("#error")) == ""
    # The service's own statistics show, labelled in words.
    page.wait_for("!document.querySelector('#counters').hidden", timeout=10)
    page.wait_for(f"{text('#statistics')}.includes('Frames lost0') && "
                  f"{text('#statistics')}.includes('Receivers connected1') && "
                  f"{text('#statistics')}.includes('Frame rate (frames/s)')")
    assert page.evaluate(HIGHLIGHTED) == "arm"

    page.click("#arm")
    page.wait_for(f"{text('#answer')}.startsWith('POST /arm → 200')")
    page.wait_for(f"{text('#state')} === 'RUNNING'")
    assert svc.state()["state"] == "RUNNING"
    # While running, Stop is the highlighted button, not Arm.
    page.wait_for(f"{HIGHLIGHTED} === 'stop'")
    size = page.wait_for("(() => { const i = document.querySelector('#preview');"
                         " return !i.hidden && i.naturalWidth > 0 ? [i.naturalWidth, i.naturalHeight,"
                         " i.getBoundingClientRect().width] : null; })()")
    assert size[:2] == [320, 240]
    assert size[2] > 0, "the preview takes room on the page"
    # Refreshed while running: the frame number shown moves on.
    first = page.wait_for(f"/frame \\d+/.test({text('#frame')}) && {text('#frame')}")
    page.wait_for(f"{text('#frame')} !== {json.dumps(first)}", timeout=30)
    page.screenshot(build / "monitor_page.png")

    # A phone's width: everything fits without sideways scrolling.
    page.call("Emulation.setDeviceMetricsOverride", width=390, height=844, deviceScaleFactor=2, mobile=True)
    page.wait_for("document.documentElement.scrollWidth <= 390")
    page.screenshot(build / "monitor_page_phone.png")
    page.call("Emulation.clearDeviceMetricsOverride")

    page.click("#stop")
    page.wait_for(f"{text('#answer')}.startsWith('POST /stop → 200')", timeout=30)
    page.wait_for(f"{text('#state')} === 'IDLE'")
    assert svc.state()["state"] == "IDLE"
    page.wait_for(f"{HIGHLIGHTED} === 'arm'")

    # A refusal is shown as the service answered it.
    page.click("#stop")
    page.wait_for(f"{text('#answer')} === 'POST /stop → 200'")
    rx.close(linger=0)
    svc.wait_log("receiver disconneced")  # sic: the endpoint's log text
    page.click("#arm")
    page.wait_for(f"{text('#answer')} === "
                  f"{json.dumps('POST /arm → 500' + chr(10) + 'could not arm: 0 receiver connected, must be 1 and only 1')}")
    page.click("#reset")
    page.wait_for(f"{text('#answer')} === 'POST /reset → 200'")
    assert (build / "monitor_page.png").stat().st_size > 0


def test_counters_show_only_while_statistics_answers(service, browser):
    svc = service()
    page = browser(f"http://127.0.0.1:{svc.control}/")
    page.wait_for(f"{text('#state')} === 'IDLE'")
    page.intercept("/statistics", 200, '{"frames_sent": 1234, "frames_lost": 0, "rate": 9.75}')
    page.wait_for("!document.querySelector('#counters').hidden", timeout=10)
    page.wait_for(f"{text('#statistics')}.includes('Frames sent1234') && {text('#statistics')}.includes('rate9.75')")
    page.intercept("/statistics", 404, "404 page not found\n")
    page.wait_for("document.querySelector('#counters').hidden", timeout=10)


def test_page_asks_for_the_token_once_and_keeps_it_for_the_session(service, browser, tmp_path):
    token = "page-T0ken_7"
    token_file = tmp_path / "token"
    token_file.write_text(token + "\n")
    svc = service(args=["-token-file", str(token_file)])
    page = browser(f"http://127.0.0.1:{svc.control}/")
    page.wait_for(f"{text('#state')} === 'IDLE'")
    form_shown = "!document.querySelector('#token-form').hidden"
    assert not page.evaluate(form_shown)

    def give(value):
        page.evaluate(f"document.querySelector('#token').value = {json.dumps(value)}")
        page.click("#token-use")

    # Without a token the service refuses and the page asks for one.
    page.click("#stop")
    page.wait_for(f"{text('#answer')}.startsWith('POST /stop → 401')")
    page.wait_for(form_shown)
    assert page.evaluate(text("#token-note")) == "This service needs its access token to stop."

    # A wrong one is sent, refused, said so, and not kept.
    give("not-the-token")
    svc.wait_log("POST /stop: 401 Unauthorized: wrong bearer token")
    page.wait_for(f"{text('#token-note')} === 'The token was not accepted: enter the right one.'")
    assert page.evaluate(form_shown)
    assert page.evaluate("sessionStorage.getItem('lumrake-token')") is None

    # The right one: the press it was asked for goes through, and the token
    # is kept for this session only.
    give(token)
    page.wait_for(f"{text('#answer')} === 'POST /stop → 200'")
    assert not page.evaluate(form_shown)
    assert page.evaluate("sessionStorage.getItem('lumrake-token')") == token
    assert page.evaluate("localStorage.length") == 0

    # Later presses send it without asking again.
    page.click("#reset")
    page.wait_for(f"{text('#answer')} === 'POST /reset → 200'")
    page.click("#arm")
    page.wait_for(f"{text('#answer')}.startsWith('POST /arm → 500')")
    assert not page.evaluate(form_shown)
    assert svc.messages().count("POST /stop: 401 Unauthorized: missing bearer token") == 1
    assert not any("401" in m for m in svc.messages() if m.startswith(("POST /reset", "POST /arm")))
    assert token not in svc.log()
