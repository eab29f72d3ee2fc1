#!/usr/bin/env python3
"""A small HTTPS server for tests, bound to 127.0.0.1 on a free port.

Answers come from a routes file (JSON): {"/path": {"status": 200,
"reason": "OK", "headers": {"Content-Type": "text/plain"} (or a list of
[name, value] pairs, for repeated names), "body": "...",
"delayMs": 0, "chunks": ["...", ...], "chunkDelayMs": 0, "repeat": 1,
"noLength": false}}; "chunks" sends the body in these pieces, pausing
before each after the first; "repeat" sends the pieces that many times
over; "noLength" leaves out the Content-Length and closes the connection
after the body. A route may
also be a list of such answers, given one after the other (the last one
repeats). Unknown paths get 404. Every request is appended to the request
log as one JSON line (method, path, query, headers, body, and "concurrent":
how many requests were being served at its arrival, itself included). The
server prints "PORT <n>" once it listens and runs until killed. With
--plain it speaks HTTP without TLS (behind a reverse proxy of the test).
"""
import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--routes", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--plain", action="store_true")
args = parser.parse_args()

with open(args.routes, encoding="utf-8") as f:
    routes = json.load(f)
served = {}
lock = threading.Lock()
in_flight = [0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def handle_any(self):
        with lock:
            in_flight[0] += 1
        self.counted = True
        try:
            self.answer()
        finally:
            self.served()

    def served(self):
        # Before the last write: the client may ask again as soon as it has
        # read the last byte.
        if self.counted:
            self.counted = False
            with lock:
                in_flight[0] -= 1

    def answer(self):
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with lock:
            with open(args.log, "a", encoding="utf-8") as log:
                log.write(json.dumps({"method": self.command, "path": parts.path, "query": parts.query,
                                      "headers": [[k, v] for k, v in self.headers.items()],
                                      "body": body, "concurrent": in_flight[0]}) + "\n")
            route = routes.get(parts.path)
            if isinstance(route, list):
                index = served.get(parts.path, 0)
                served[parts.path] = index + 1
                route = route[min(index, len(route) - 1)]
        if route is None:
            route = {"status": 404, "reason": "Not Found", "body": "no route"}
        if route.get("delayMs"):
            time.sleep(route["delayMs"] / 1000.0)
        encoding = "latin-1" if route.get("latin1") else "utf-8"
        chunks = [c.encode(encoding) for c in route.get("chunks", [route.get("body", "")])]
        chunks = chunks * int(route.get("repeat", 1))
        self.send_response(route.get("status", 200), route.get("reason"))
        headers = route.get("headers", [])
        for name, value in headers.items() if isinstance(headers, dict) else headers:
            self.send_header(name, value)
        if route.get("noLength"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(sum(len(c) for c in chunks)))
        if self.command == "HEAD" or len(chunks) == 1:
            self.served()
        self.end_headers()
        if self.command == "HEAD":
            return
        for index, chunk in enumerate(chunks):
            if index > 0 and route.get("chunkDelayMs"):
                self.wfile.flush()
                time.sleep(route["chunkDelayMs"] / 1000.0)
            if index == len(chunks) - 1:
                self.served()
            self.wfile.write(chunk)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


def exit_with_parent(parent):
    # The test that started us may die without stopping us.
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


threading.Thread(target=exit_with_parent, args=(os.getppid(),), daemon=True).start()
server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
server.daemon_threads = True
if not args.plain:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
print("PORT %d" % server.server_address[1], flush=True)
sys.stdout.close()
server.serve_forever()
