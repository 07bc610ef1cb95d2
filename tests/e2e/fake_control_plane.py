"""A stand-in control plane for end-to-end tests: a real HTTP(S) server on
127.0.0.1 that records every request and answers from a script the test
writes (and may change while the agent runs).

    cp = FakeControlPlane()            # or FakeControlPlane(tls=(cert, key))
    cp.start()
    cp.answer("POST", "/api/v1/agent/enroll", 201, {"agentId": "a1", ...})
    cp.answer("GET", "/api/v1/agent/config", 200, body, delay=2)
    cp.queue("POST", "/api/v1/agent/status", 500, "boom")   # once, then answer()
    cp.answer("GET", "/api/v1/agent/config", hang=True)    # never answers
    cp.answer("GET", "/api/v1/agent/config", 200, body, drip=2)  # byte by byte
    cp.answer("GET", "/api/v1/agent/config", 200, body, extra=b"...")  # + junk
    ... run the agent against cp.url ...
    cp.requests            # [Recorded(method, target, headers, body), ...]
    cp.wait_for(lambda reqs: len(reqs) >= 3, timeout=30)
    cp.open_connections    # connections the client has not closed yet
    cp.stop()

Answers are matched on the method and the path without its query. A request
with no scripted answer gets 404 with the body "no answer scripted".
"""
import dataclasses
import http.server
import json
import select
import socket
import socketserver
import ssl
import threading
import time
from typing import Callable, List, Optional, Tuple, Union


@dataclasses.dataclass
class Recorded:
    method: str
    target: str                    # path and query as sent (absolute form via a proxy)
    headers: List[Tuple[str, str]]  # in the order they arrived, repeated names kept
    body: bytes
    request_line: str = ""
    connection: int = 0            # which accepted connection carried it
    time: float = 0.0              # time.monotonic() when the head arrived
    sent: float = 0.0              # time.time() once the answer's last byte
                                   # was handed to the socket (0: not yet)

    @property
    def path(self):
        """The path without query; also for the absolute form a proxy gets."""
        target = self.target
        for scheme in ("http://", "https://"):
            if target.startswith(scheme):
                rest = target[len(scheme):]
                target = "/" + rest.split("/", 1)[1] if "/" in rest else "/"
        return target.split("?", 1)[0]

    @property
    def query(self):
        return self.target.split("?", 1)[1] if "?" in self.target else ""

    def header(self, name, default=None):
        """The last value of a header, names compared without case."""
        for n, v in reversed(self.headers):
            if n.lower() == name.lower():
                return v
        return default

    def header_names(self):
        return [n for n, _ in self.headers]

    def json(self):
        return json.loads(self.body)


@dataclasses.dataclass
class Answer:
    status: int = 200
    body: Union[bytes, str, dict, list, None] = b""
    headers: List[Tuple[str, str]] = dataclasses.field(default_factory=list)
    delay: float = 0.0       # seconds to wait before answering
    hang: bool = False       # never answer (until the server stops)
    close: bool = False      # close the connection without any answer
    body_delay: float = 0.0  # send the head, wait, then the body
    drip: float = 0.0        # send the whole answer one byte at a time, this
                             # many seconds apart, while the client listens
    extra: bytes = b""       # bytes sent right after the body, with it

    def payload(self):
        if isinstance(self.body, (dict, list)):
            return json.dumps(self.body, separators=(",", ":")).encode()
        if isinstance(self.body, str):
            return self.body.encode()
        return self.body or b""


Script = Callable[[Recorded], Optional[Answer]]


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, owner, tls_context):
        self.owner = owner
        self.tls_context = tls_context
        self.connections = 0
        super().__init__(("127.0.0.1", 0), _Handler)

    def get_request(self):
        sock, addr = super().get_request()
        self.connections += 1
        if self.tls_context is not None:
            # The handshake runs in the handler thread, so a client that
            # rejects the certificate (or never speaks) blocks nobody.
            sock = self.tls_context.wrap_socket(
                sock, server_side=True, do_handshake_on_connect=False)
        self.owner._register(sock, self.connections)
        return sock, addr

    def handle_error(self, request, client_address):
        # Clients that give up (TLS refusals, time limits) are part of the
        # tests; their broken connections are not errors of the fake.
        pass


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-control-plane"
    sys_version = ""

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.connection_number = self.server.owner._connection_number(self.request)
        if isinstance(self.request, ssl.SSLSocket):
            try:
                self.request.do_handshake()
            except (ssl.SSLError, OSError) as e:
                self.server.owner.tls_failures.append(repr(e))
                raise
        self.server.owner._count_open(1)

    def finish(self):
        try:
            super().finish()
        except OSError:
            pass
        finally:
            self.server.owner._count_open(-1)

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, socket.timeout):
            self.close_connection = True

    def _serve(self):
        owner = self.server.owner
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        rec = Recorded(self.command, self.path, list(self.headers.items()), body,
                       self.requestline, self.connection_number, time.monotonic())
        owner._record(rec)
        ans = owner._answer_for(rec)
        if ans.delay:
            if owner._stopping.wait(ans.delay):
                self.close_connection = True
                return
        if ans.hang:
            owner._stopping.wait()
            self.close_connection = True
            return
        if ans.close:
            self.close_connection = True
            return
        payload = ans.payload()
        if ans.drip:
            self._drip(ans, payload)
            return
        self.send_response_only(ans.status)
        names = {n.lower() for n, _ in ans.headers}
        for n, v in ans.headers:
            self.send_header(n, v)
        if "content-length" not in names:
            self.send_header("Content-Length", str(len(payload)))
        if "content-type" not in names and payload:
            self.send_header("Content-Type", "application/json")
        self.end_headers()
        if ans.body_delay:
            self.wfile.flush()
            if owner._stopping.wait(ans.body_delay):
                self.close_connection = True
                return
        if self.command != "HEAD":
            self.wfile.write(payload + ans.extra)
        self.wfile.flush()
        rec.sent = time.time()

    def _drip(self, ans, payload):
        """Sends the answer a byte at a time until the client hangs up (or
        the server stops); the connection ends with it."""
        self.close_connection = True
        head = [f"HTTP/1.1 {ans.status} Drip"]
        head += [f"{n}: {v}" for n, v in ans.headers]
        if all(n.lower() != "content-length" for n, _ in ans.headers):
            head.append(f"Content-Length: {len(payload)}")
        raw = ("\r\n".join(head) + "\r\n\r\n").encode() + payload
        try:
            for i in range(len(raw)):
                self.wfile.write(raw[i:i + 1])
                self.wfile.flush()
                if self._hung_up(ans.drip):
                    return
        except OSError:
            return

    def _hung_up(self, wait):
        """Waits up to wait seconds; whether the client closed the connection
        meanwhile (or the server stops)."""
        stopping = self.server.owner._stopping
        deadline = time.monotonic() + wait
        while not stopping.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            readable, _, _ = select.select([self.connection], [], [],
                                           min(left, 0.2))
            if readable:
                try:
                    if not self.connection.recv(1):
                        return True
                except OSError:
                    return True
        return True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _serve


class FakeControlPlane:
    def __init__(self, tls: Optional[Tuple[str, str]] = None):
        """tls: (certificate chain file, key file) to serve HTTPS."""
        self._lock = threading.Condition()
        self._stopping = threading.Event()
        self._answers = {}
        self._queues = {}
        self._script: Optional[Script] = None
        self._requests: List[Recorded] = []
        self._sockets = {}
        self._open = 0
        self.tls_failures: List[str] = []
        ctx = None
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(*tls)
        self._server = _Server(self, ctx)
        self.scheme = "https" if tls else "http"
        self._thread = None

    # ---- lifecycle -------------------------------------------------------

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        self._server.shutdown()
        with self._lock:
            socks = list(self._sockets)
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def url(self):
        """The base URL, e.g. http://127.0.0.1:12345 (no trailing slash)."""
        return f"{self.scheme}://127.0.0.1:{self.port}"

    # ---- scripting -------------------------------------------------------

    def answer(self, method, path, status=200, body=b"", headers=None, **kw):
        """The standing answer for method and path (until changed)."""
        with self._lock:
            self._answers[(method, path)] = Answer(status, body, list(headers or []), **kw)

    def queue(self, method, path, status=200, body=b"", headers=None, **kw):
        """A one-time answer, used before the standing one (first in, first out)."""
        with self._lock:
            self._queues.setdefault((method, path), []).append(
                Answer(status, body, list(headers or []), **kw))

    def script(self, fn: Optional[Script]):
        """A function that sees every request first; returning None falls
        back to the queued and standing answers."""
        with self._lock:
            self._script = fn

    # ---- observation -----------------------------------------------------

    @property
    def requests(self) -> List[Recorded]:
        with self._lock:
            return list(self._requests)

    @property
    def open_connections(self):
        """Connections that the client has opened and not closed yet (once
        their TLS handshake, if any, is done)."""
        with self._lock:
            return self._open

    def requests_to(self, method, path):
        return [r for r in self.requests if r.method == method and r.path == path]

    def wait_for(self, predicate: Callable[[List[Recorded]], bool], timeout=30.0):
        """Waits until predicate(requests) holds; returns the requests."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while not predicate(list(self._requests)):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(
                        f"control plane: condition not met after {timeout}s; "
                        f"saw {[(r.method, r.target) for r in self._requests]}")
                self._lock.wait(left)
            return list(self._requests)

    # ---- internals -------------------------------------------------------

    def _register(self, sock, number):
        with self._lock:
            self._sockets[sock] = number

    def _count_open(self, change):
        with self._lock:
            self._open += change

    def _connection_number(self, sock):
        with self._lock:
            return self._sockets.get(sock, 0)

    def _record(self, rec):
        with self._lock:
            self._requests.append(rec)
            self._lock.notify_all()

    def _answer_for(self, rec) -> Answer:
        with self._lock:
            script = self._script
        if script is not None:
            ans = script(rec)
            if ans is not None:
                return ans
        key = (rec.method, rec.path)
        with self._lock:
            q = self._queues.get(key)
            if q:
                return q.pop(0)
            if key in self._answers:
                return self._answers[key]
        return Answer(404, b"no answer scripted")
