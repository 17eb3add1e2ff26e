# A stand-in for the guest's agent, as the menu-bar agent reaches it through the forward of guest TCP port 9999:
# Python's http.server on 127.0.0.1, an ephemeral port printed as the first line, each request printed as
# "GET <path>". The answers to /setwindowsagentaddr are the arguments in turn, the last one repeated: "404" answers
# status 404, any other text is the body of a 200 answer. Runs until standard input closes.
import http.server
import sys
import threading

answers = sys.argv[1:]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        print("GET " + self.path, flush=True)
        with lock:
            answer = answers.pop(0) if len(answers) > 1 else answers[0]
        status, body = (404, b"no such command") if answer == "404" else (200, answer.encode())
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
