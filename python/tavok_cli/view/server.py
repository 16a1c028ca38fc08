"""The page's local web server: the standard library's threading HTTP server, answering only
requests that carry its random token and name its own address in their Host header.

Every address a request may ask for is fixed when the server starts: the page's three files and
Leaflet's are read then, and everything else is an answer of the page (figures, tiles, the save
button). No part of a request's path ever reaches the file system.
"""

from __future__ import annotations

import hmac
import importlib.util
import ipaddress
import secrets
import socket
import sys
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Dict, Protocol, Tuple
from urllib.parse import urlsplit

from tavok_cli.errors import CliError
from tavok_cli.view.requests import BadRequest, Query, Reply
from tavok_tools.files.extras import install_command

_HERE = Path(__file__).resolve().parent
_PAGE_FILES = {"": "page.html", "page.js": "page.js", "page.css": "page.css"}
_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css"}
# The page loads only what the server itself sends (Leaflet empties removed tiles with a data: image).
_SECURITY_HEADERS = {
    "Content-Security-Policy": (
        "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'none'; "
        "form-action 'none'; frame-ancestors 'none'"
    ),
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
}
_MAX_BODY_BYTES = 1024
# Seconds an idle kept-alive connection holds its thread.
_IDLE_SECONDS = 30


class Page(Protocol):
    """What the server shows: it answers the routes under api/ (``info``, ``tile/Z/X/Y.png``, ...)."""

    def answer(self, method: str, route: str, query: Query) -> Reply: ...


def _static_files() -> Dict[str, Reply]:
    try:
        leaflet = importlib.util.find_spec("xstatic.pkg.leaflet")
    except ImportError:
        leaflet = None
    if leaflet is None or leaflet.origin is None:
        raise CliError(f"tavok view needs Leaflet, from xstatic-leaflet: {install_command('view')}")
    files = {route: _HERE / name for route, name in _PAGE_FILES.items()}
    for name in ("leaflet.js", "leaflet.css"):
        files[f"leaflet/{name}"] = Path(leaflet.origin).parent / "data" / name
    return {
        route: Reply(200, _TYPES[path.suffix], path.read_bytes(), cacheable=True)
        for route, path in files.items()
    }


def _text(status: int, message: str) -> Reply:
    return Reply(status, "text/plain; charset=utf-8", (message + "\n").encode("utf-8"))


def _host_names(host: str, port: int) -> Tuple[str, ...]:
    """The Host headers that name this server: its address, and localhost on a loopback address."""
    address = ipaddress.ip_address(host)
    shown = f"[{host}]" if address.version == 6 else host
    names = [f"{shown}:{port}"]
    if address.is_loopback:
        names.append(f"localhost:{port}")
    return tuple(names)


class ViewServer(ThreadingHTTPServer):
    """Serves one page at http://HOST:PORT/TOKEN/ until shut down."""

    daemon_threads = True

    def __init__(self, page: Page, host: str = "127.0.0.1", port: int = 0) -> None:
        try:
            address = ipaddress.ip_address(host)
        except ValueError:
            raise CliError(f"cannot serve on {host}: give an IP address, such as 127.0.0.1") from None
        if address.is_unspecified:
            raise CliError(
                f"cannot serve on {host}: give the one address to listen on, such as 127.0.0.1, so "
                "that the Host header of every request can be checked against it"
            )
        self.address_family = socket.AF_INET6 if address.version == 6 else socket.AF_INET
        self.page = page
        self.token = secrets.token_urlsafe(24)
        self.static = _static_files()
        super().__init__((host, port), _Handler)
        self.host = host
        self.port = int(self.server_address[1])
        self.host_names = _host_names(host, self.port)

    @property
    def url(self) -> str:
        return f"http://{self.host_names[0]}/{self.token}/"

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A browser that drops a connection (tiles abandoned by a zoom) is no error of ours.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


class _Handler(BaseHTTPRequestHandler):
    server: ViewServer
    protocol_version = "HTTP/1.1"
    timeout = _IDLE_SECONDS
    # Headers and body go out in two writes: without this, the body of every kept-alive reply
    # waits some 40 ms for the client's delayed acknowledgement of the headers.
    disable_nagle_algorithm = True

    def do_GET(self) -> None:
        self._send(self._reply("GET"))

    def do_POST(self) -> None:
        self._send(self._reply("POST"))

    def log_message(self, format: str, *args: Any) -> None:
        """Quiet: the terminal shows only the address and errors."""

    def _reply(self, method: str) -> Reply:
        host = (self.headers.get("Host") or "").lower()
        if host not in self.server.host_names:
            return _text(
                403, f"this server answers only to {self.server.host_names[0]}, not to {host or 'no Host'}"
            )
        parts = urlsplit(self.path)
        token, slash, route = parts.path[1:].partition("/")
        if not parts.path.startswith("/") or not hmac.compare_digest(
            token.encode(), self.server.token.encode()
        ):
            return _text(
                403, "the address lacks the token of this server: open the address that tavok view printed"
            )
        if not slash:
            return Reply(301, "text/plain; charset=utf-8", b"", cacheable=False)
        try:
            self._read_body()
            if route in self.server.static:
                if method != "GET":
                    raise BadRequest(f"{method} is not allowed here")
                return self.server.static[route]
            api, _, rest = route.partition("/")
            if api != "api":
                return _text(404, f"no such page: /{route}")
            return self.server.page.answer(method, rest, Query(parts.query))
        except BadRequest as error:
            return _text(error.status, str(error))
        except CliError as error:
            return _text(500, str(error))
        except MemoryError:
            return _text(503, "not enough memory for this request")
        except Exception:  # a fault of ours: the page gets a line, the terminal the traceback
            traceback.print_exc()
            return _text(500, "internal error: see the terminal that runs tavok view")

    def _read_body(self) -> None:
        """Requests carry their parameters in the address; a small body is read and dropped."""
        length_text = self.headers.get("Content-Length") or "0"
        if not length_text.isdigit():
            raise BadRequest(f"Content-Length is not a whole number: {length_text!r}")
        length = int(length_text)
        if length > _MAX_BODY_BYTES:
            self.close_connection = True
            raise BadRequest(f"a request body of {length} bytes is more than {_MAX_BODY_BYTES}")
        self.rfile.read(length)

    def _send(self, reply: Reply) -> None:
        self.send_response(reply.status)
        if reply.status == 301:
            self.send_header("Location", f"/{self.server.token}/")
        self.send_header("Content-Type", reply.content_type)
        self.send_header("Content-Length", str(len(reply.body)))
        self.send_header("Cache-Control", "private, max-age=3600" if reply.cacheable else "no-store")
        if reply.status >= 400:
            # The request may have left a body unread: the connection cannot carry another.
            self.send_header("Connection", "close")
            self.close_connection = True
        for name, value in _SECURITY_HEADERS.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(reply.body)
