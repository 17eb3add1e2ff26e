# The outside peer for calls to the guest's agent: Python's http.server on 127.0.0.1, an ephemeral port printed as
# the first line. Paths: /ok (200 "hello, host"), /empty (200, no body), /missing (404 with a body), /moved (302 to
# /ok), /cut (200 promising 100 bytes, sending 10, then closing), /cut404 (404 cut likewise), /stall (a header
# line, then nothing until the client gives up). Runs until standard input closes.
import http.server
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, length=None, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        if body:
            self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        if self.path == "/ok":
            self.reply(200, "hello, host \u00e9".encode())
        elif self.path == "/empty":
            self.reply(200, b"")
        elif self.path == "/missing":
            self.reply(404, b"no such command")
        elif self.path == "/moved":
            self.reply(302, b"", headers=[("Location", "/ok")])
        elif self.path in ("/cut", "/cut404"):
            self.reply(200 if self.path == "/cut" else 404, b"0123456789", length=100)
            self.close_connection = True
        elif self.path == "/stall":
            self.wfile.write(b"HTTP/1.1 200 OK\r\n")
            self.wfile.flush()
            self.rfile.read()  # until the client closes
            self.close_connection = True
        else:
            self.reply(500, b"unexpected path")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
