#!/usr/bin/env python3
"""A stand-in for the guest's agent, for answers the test guest need not learn: Python's http.server on 127.0.0.1.

Prints "PORT <port>" first. Every request is printed as "PING <mode>" with the mode it is answered in:
  ok    200 "pong"
  404   404 with a body
  cut   200 promising 100 bytes, sending 10, then closing
  hold  nothing until "release" (then 200 "pong", printed as "RELEASED") or until the client gives up ("GONE")
  echo  200 with a JSON object: "path", the raw "query" and "params", the query as urllib.parse.parse_qs reads it
Commands on standard input: "mode MODE", "release" (answers every request held so far), each acknowledged with
"DONE". Ends when standard input closes.
"""
import http.server
import json
import select
import socket
import sys
import threading
import urllib.parse

state = {"mode": "ok", "release": threading.Event()}
output = threading.Lock()


def say(text):
    with output:
        print(text, flush=True)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body, length=None):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def client_gone(self):
        readable, _, _ = select.select([self.connection], [], [], 0.05)
        return bool(readable) and self.connection.recv(1, socket.MSG_PEEK) == b""

    def do_GET(self):
        mode, release = state["mode"], state["release"]
        say(f"PING {mode}")
        if mode == "ok":
            self.reply(200, b"pong")
        elif mode == "404":
            self.reply(404, b"no agent here")
        elif mode == "cut":
            self.reply(200, b"0123456789", length=100)
            self.close_connection = True
        elif mode == "echo":
            path, _, query = self.path.partition("?")
            params = urllib.parse.parse_qs(query, keep_blank_values=True, strict_parsing=False)
            self.reply(200, json.dumps({"path": path, "query": query, "params": params}).encode())
        elif mode == "hold":
            while not release.is_set():
                if self.client_gone():
                    say("GONE")
                    self.close_connection = True
                    return
            self.reply(200, b"pong")
            say("RELEASED")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
say(f"PORT {server.server_address[1]}")
threading.Thread(target=server.serve_forever, daemon=True).start()
for line in sys.stdin:
    words = line.split()
    if words[0] == "mode":
        state["mode"] = words[1]
    elif words[0] == "release":
        state["release"].set()
        state["release"] = threading.Event()
    say("DONE")
