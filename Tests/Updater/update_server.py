# The outside peer of the update agent: an HTTPS server on 127.0.0.1 (Python's http.server and ssl), with the
# certificate given, on an ephemeral port printed as the first line. Each request is printed as "GET <path>".
#   python3 update_server.py DOCROOT CERT KEY
# Paths:
#   /<file>            the file below DOCROOT (404 when there is none)
#   /r/<n>/<rest>      n redirects (302, https, this server) before /<rest>
#   /http/<rest>       a redirect to http://127.0.0.1:<port>/<rest>
#   /cut/<rest>        the file's length announced, half of it sent, the connection closed
#   /stall/<rest>      the file's length announced, 1000 bytes sent, then nothing until the client closes
#   /zeros/<n>         n zero bytes (no file needed); /zeros/<n>.sig is the file DOCROOT/zeros.sig
# Standard input takes commands, one a line: "hold" makes requests below /updates/ wait until "open".
import http.server
import os
import ssl
import sys
import threading

root, cert, key = sys.argv[1:4]
gate = threading.Event()
gate.set()
BLOCK = 1 << 20


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, status, length, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(length))
        self.end_headers()

    def redirect(self, location):
        self.head(302, 0, [("Location", location)])

    def file(self, name):
        path = os.path.join(root, name.lstrip("/"))
        if not os.path.isfile(path):
            return None
        return path

    def send_file(self, path, limit=None):
        with open(path, "rb") as f:
            left = os.path.getsize(path) if limit is None else limit
            while left > 0:
                data = f.read(min(BLOCK, left))
                if not data:
                    break
                self.wfile.write(data)
                left -= len(data)
        self.wfile.flush()

    def do_GET(self):
        print("GET " + self.path, flush=True)
        port = self.server.server_address[1]
        path = self.path
        if path.startswith("/updates/"):
            gate.wait()
        if path.startswith("/r/"):
            _, _, n, rest = path.split("/", 3)
            n = int(n)
            if n > 0:
                return self.redirect("https://127.0.0.1:%d/r/%d/%s" % (port, n - 1, rest))
            path = "/" + rest
        if path.startswith("/http/"):
            return self.redirect("http://127.0.0.1:%d/%s" % (port, path[len("/http/"):]))
        if path.startswith("/zeros/"):
            if path.endswith(".sig"):
                path = "/zeros.sig"
            else:
                left = int(path[len("/zeros/"):])
                self.head(200, left)
                zeros = bytes(BLOCK)
                while left > 0:
                    n = min(BLOCK, left)
                    self.wfile.write(zeros[:n])
                    left -= n
                self.wfile.flush()
                return
        for prefix in ("/cut/", "/stall/"):
            if path.startswith(prefix):
                name = self.file(path[len(prefix) - 1:])
                if name is None:
                    return self.head(404, 0)
                size = os.path.getsize(name)
                self.head(200, size)
                self.send_file(name, size // 2 if prefix == "/cut/" else min(1000, size))
                if prefix == "/stall/":
                    self.rfile.read()  # until the client gives up
                self.close_connection = True
                return
        name = self.file(path)
        if name is None:
            body = b"not here"
            self.head(404, len(body))
            self.wfile.write(body)
            return
        self.head(200, os.path.getsize(name))
        self.send_file(name)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
for line in sys.stdin:
    if line.strip() == "hold":
        gate.clear()
    elif line.strip() == "open":
        gate.set()
