#!/usr/bin/env python3
"""A loopback HTTPS server standing for the product's outside servers in tests.

    https_peer.py CERT KEY LOG [--answer PATH=STATUS:BODY ...] [--silent PATH ...] [--save DIR]

Listens on 127.0.0.1 at a free port and prints the port on a line of its own once it accepts connections. Every
request is appended to LOG as one JSON line: method, path, query, headers, and either the body (base64) or, for a
multipart form, the form as werkzeug's parser reads it (fields, and per file its filename, size and SHA-256; the
file's bytes are saved under DIR when given). Answers: the --answer of the path (BODY may hold "{port}"), else 200
with an empty GIF-less body. A --silent path reads the request and never answers. `make_ca DIR` instead writes a
test CA and a server certificate for 127.0.0.1 and localhost into DIR (ca.pem, cert.pem, key.pem).
"""

import base64
import hashlib
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading


def make_ca(folder):
    def run(*args):
        subprocess.run(['openssl', *args], check=True, cwd=folder, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca-key.pem', '-out', 'ca.pem', '-days', '2',
        '-subj', '/CN=Test CA')
    run('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'key.pem', '-out', 'cert.csr', '-subj', '/CN=localhost')
    with open(os.path.join(folder, 'ext.cnf'), 'w') as ext:
        ext.write('subjectAltName=IP:127.0.0.1,DNS:localhost\n')
    run('x509', '-req', '-in', 'cert.csr', '-CA', 'ca.pem', '-CAkey', 'ca-key.pem', '-CAcreateserial', '-out',
        'cert.pem', '-days', '2', '-extfile', 'ext.cnf')


def main():
    if sys.argv[1] == 'make_ca':
        make_ca(sys.argv[2])
        return
    cert, key, log_path = sys.argv[1:4]
    answers, silent, save = {}, set(), None
    rest = sys.argv[4:]
    while rest:
        option, value = rest[0], rest[1]
        rest = rest[2:]
        if option == '--answer':
            path, answer = value.split('=', 1)
            status, body = answer.split(':', 1)
            answers[path] = (int(status), body)
        elif option == '--silent':
            silent.add(value)
        elif option == '--save':
            save = value
    lock = threading.Lock()
    forever = threading.Event()
    counter = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'

        def log_message(self, *args):
            pass

        def record(self, entry):
            with lock:
                with open(log_path, 'a') as log:
                    log.write(json.dumps(entry) + '\n')

        def handle_any(self):
            path, _, query = self.path.partition('?')
            entry = {'method': self.command, 'path': path, 'query': query,
                     'headers': [[k, v] for k, v in self.headers.items()]}
            length = int(self.headers.get('Content-Length') or 0)
            content_type = self.headers.get('Content-Type') or ''
            if content_type.startswith('multipart/form-data'):
                from werkzeug.formparser import parse_form_data
                environ = {'wsgi.input': self.rfile, 'CONTENT_TYPE': content_type, 'CONTENT_LENGTH': str(length),
                           'REQUEST_METHOD': self.command}
                _, form, files = parse_form_data(environ, max_content_length=None)
                entry['form'] = {k: form.getlist(k) for k in form.keys()}
                entry['files'] = {}
                for name in files.keys():
                    stored = files[name]
                    digest, size = hashlib.sha256(), 0
                    with lock:
                        counter[0] += 1
                        number = counter[0]
                    out = open(os.path.join(save, 'upload-%d' % number), 'wb') if save else None
                    while True:
                        chunk = stored.stream.read(1 << 20)
                        if not chunk:
                            break
                        digest.update(chunk)
                        size += len(chunk)
                        if out:
                            out.write(chunk)
                    if out:
                        out.close()
                    entry['files'][name] = {'filename': stored.filename, 'size': size, 'sha256': digest.hexdigest(),
                                            'saved': 'upload-%d' % number if save else ''}
            else:
                entry['body'] = base64.b64encode(self.rfile.read(length)).decode()
            self.record(entry)
            if path in silent:
                forever.wait()
                return
            status, body = answers.get(path, (200, ''))
            data = body.replace('{port}', str(self.server.server_address[1])).encode()
            self.send_response(status)
            self.send_header('Content-Type', 'text/plain')
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_PUT = handle_any

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == '__main__':
    main()
