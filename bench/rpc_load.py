#!/usr/bin/env python3
"""Unary Connect calls per second against the emulator: N threads, each with one keep-alive
connection, calling ListProjects for a fixed time."""
import http.client
import sys
import threading
import time
import urllib.parse

url, token, clients, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
parts = urllib.parse.urlsplit(url)
headers = {"Content-Type": "application/proto", "Connect-Protocol-Version": "1",
           "Authorization": "Bearer " + token}
counts = [0] * clients
deadline = time.monotonic() + seconds


def run(i):
    conn = http.client.HTTPConnection(parts.hostname, parts.port)
    while time.monotonic() < deadline:
        conn.request("POST", "/project.v1.ProjectService/ListProjects", b"", headers)
        reply = conn.getresponse()
        reply.read()
        if reply.status != 200:
            raise SystemExit(f"HTTP {reply.status}")
        counts[i] += 1


threads = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(f"  {sum(counts) / seconds:.0f} calls/s ({sum(counts)} calls, {clients} clients)")
