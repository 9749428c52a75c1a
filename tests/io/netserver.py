"""Loopback servers for the URL tests: http, https and ftp on 127.0.0.1.

    netserver.py http|https|ftp ROOT LOG [CERT KEY]

Serves the files under ROOT on an ephemeral port of 127.0.0.1, prints
"PORT <n>" on stdout, and appends one line per request to LOG ("GET /a.png",
"RETR /a.png") so the tests can count downloads.  It stops on SIGTERM, when
its parent goes away, or after ten minutes, whichever comes first.

Plain files are served with "Cache-Control: max-age=3600".  A file NAME.hdr
beside NAME replaces that with its own lines ("Header: value"; "Status: 404"
answers that status with no body, "Reason: text" gives the status line its
own text, "Body: whole" or "Body: half" sends NAME or its first half with
the status); a request whose If-None-Match or
If-Modified-Since matches the ETag or Last-Modified given there gets 304.
Conditional requests also log "REVALIDATE /path", and a request with an
Authorization header logs "AUTH /path VALUE".

Besides plain files the http server has a few misbehaving paths:
    /_redirect?to=URL   302 to URL
    /_drop/NAME         announces NAME's full length, sends half, hangs up
    /_huge              announces 3,000,000,000 bytes, sends a little, hangs up
    /_trickle           one byte every 0.2 s, never ends (bounded by the lifetime)
    /_endless           64 KiB pieces as fast as they are taken, no length, never ends
    /_bigheader         one header line of 200 KB
    /_manyheaders       100,000 short header lines
"""

import http.server
import logging
import os
import signal
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse

LIFETIME = 600.0
PARENT = os.getppid()
DEADLINE = time.monotonic() + LIFETIME
LOG_LOCK = threading.Lock()


def alive():
    return time.monotonic() < DEADLINE and os.getppid() == PARENT


def log(path, line):
    with LOG_LOCK:
        with open(path, "a") as f:
            f.write(line + "\n")


def run_http(root, log_path, tls):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send_bytes(self, status, body, length=None, extra=(), reason=None):
            # A Date among the extra headers stands in for the real one.
            self.send_response_only(status, reason)
            self.send_header("Server", "netserver")
            if not any(k.lower() == "date" for k, _ in extra):
                self.send_header("Date", self.date_time_string())
            self.send_header("Content-Length", str(len(body) if length is None else length))
            for k, v in extra:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            log(log_path, "GET " + url.path)
            if self.headers.get("If-None-Match") or self.headers.get("If-Modified-Since"):
                log(log_path, "REVALIDATE " + url.path)
            if self.headers.get("Authorization"):
                log(log_path, "AUTH " + url.path + " " + self.headers.get("Authorization"))
            if url.path == "/_redirect":
                to = urllib.parse.parse_qs(url.query).get("to", [""])[0]
                self.send_bytes(302, b"", extra=[("Location", to)])
            elif url.path.startswith("/_drop/"):
                data = self.file(url.path[len("/_drop"):])
                if data is None:
                    return self.send_bytes(404, b"missing")
                self.send_bytes(200, data[: len(data) // 2], length=len(data))
                self.close_connection = True
            elif url.path == "/_huge":
                self.send_bytes(200, b"x" * 1000, length=3000000000)
                self.close_connection = True
            elif url.path == "/_bigheader":
                self.send_bytes(200, b"x", extra=[("X-Big", "b" * 200000)])
            elif url.path == "/_manyheaders":
                self.send_bytes(200, b"x", extra=[("X-H%d" % i, "v") for i in range(100000)])
            elif url.path == "/_endless":
                self.send_response(200)
                self.end_headers()
                self.close_connection = True
                piece = b"e" * 65536
                try:
                    while alive():
                        self.wfile.write(piece)
                except OSError:
                    pass
            elif url.path == "/_trickle":
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.end_headers()
                self.close_connection = True
                try:
                    while alive():
                        self.wfile.write(b"t")
                        self.wfile.flush()
                        time.sleep(0.2)
                except OSError:
                    pass
            else:
                data = self.file(url.path)
                if data is None:
                    return self.send_bytes(404, b"missing")
                extra = self.sidecar(url.path)
                if extra is None:
                    return self.send_bytes(200, data, extra=[("Cache-Control", "max-age=3600")])
                fields = dict((k.lower(), v) for k, v in extra)
                own = ("status", "reason", "body")
                headers = [(k, v) for k, v in extra if k.lower() not in own]
                if "status" in fields:
                    body = {"whole": data, "half": data[: len(data) // 2]}.get(fields.get("body"), b"")
                    return self.send_bytes(int(fields["status"]), body, extra=headers,
                                           reason=fields.get("reason"))
                inm = self.headers.get("If-None-Match")
                ims = self.headers.get("If-Modified-Since")
                if (inm and inm == fields.get("etag")) or (
                        ims and not inm and ims == fields.get("last-modified")):
                    return self.send_bytes(304, b"", length=0, extra=headers)
                self.send_bytes(200, data, extra=headers)

        def sidecar(self, path):
            text = self.file(path + ".hdr")
            if text is None:
                return None
            lines = [l.split(":", 1) for l in text.decode().splitlines() if ":" in l]
            return [(k.strip(), v.strip()) for k, v in lines]

        def file(self, path):
            full = os.path.realpath(os.path.join(root, urllib.parse.unquote(path).lstrip("/")))
            if not full.startswith(os.path.realpath(root) + os.sep) or not os.path.isfile(full):
                return None
            with open(full, "rb") as f:
                return f.read()

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass  # a client hanging up mid-reply is what several tests do

    server = Server(("127.0.0.1", 0), Handler)
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tls[0], tls[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    server.timeout = 0.25
    announce(server.server_address[1])
    while alive():
        server.handle_request()


def run_ftp(root, log_path):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    quiet = logging.getLogger("pyftpdlib")
    quiet.addHandler(logging.NullHandler())
    quiet.setLevel(logging.CRITICAL)
    quiet.propagate = False
    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(root)

    class Handler(FTPHandler):
        def ftp_RETR(self, file):
            log(log_path, "RETR /" + os.path.relpath(file, root))
            return super().ftp_RETR(file)

    Handler.authorizer = authorizer
    Handler.banner = "ready"
    server = FTPServer(("127.0.0.1", 0), Handler)
    announce(server.socket.getsockname()[1])
    while alive():
        server.serve_forever(timeout=0.25, blocking=False)


def announce(port):
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()


def main():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    kind, root, log_path = sys.argv[1:4]
    open(log_path, "a").close()
    if kind == "ftp":
        run_ftp(root, log_path)
    else:
        run_http(root, log_path, sys.argv[4:6] if kind == "https" else None)


if __name__ == "__main__":
    main()
