#!/usr/bin/env python3
"""devtools.py PROFILE URL_PART JS: evaluates JS in the Chromium page whose address contains
URL_PART, as a user's gesture would run it, and prints the result as JSON. PROFILE is the
browser's user-data folder; the browser was started with --remote-debugging-port=0, so the
port is in PROFILE/DevToolsActivePort. Speaks the DevTools protocol over a WebSocket of its
own (a few lines of RFC 6455); nothing to install. Exits 1 when there is no such page yet."""
import base64
import json
import os
import socket
import struct
import sys
import urllib.request


def frame(payload):
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x81, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class Reader:
    def __init__(self, sock, pending):
        self.sock, self.buffer = sock, pending

    def take(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("the browser closed the connection")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def message(self):
        data = b""
        while True:
            b0, b1 = self.take(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self.take(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self.take(8))[0]
            data += self.take(n)
            if b0 & 0x80:
                return data


def main():
    profile, part, js = sys.argv[1], sys.argv[2], sys.argv[3]
    try:
        port = int(open(os.path.join(profile, "DevToolsActivePort")).read().split()[0])
        pages = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=5))
    except (OSError, ValueError, IndexError):
        sys.exit(1)
    page = next((p for p in pages if p.get("type") == "page" and part in p.get("url", "")), None)
    if not page:
        sys.exit(1)
    path = page["webSocketDebuggerUrl"].split(f":{port}", 1)[1]
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    key = base64.b64encode(os.urandom(16)).decode()
    sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
    reply = b""
    while b"\r\n\r\n" not in reply:
        chunk = sock.recv(4096)
        if not chunk:
            sys.exit("devtools.py: no WebSocket answer")
        reply += chunk
    head, rest = reply.split(b"\r\n\r\n", 1)
    if b" 101 " not in head.split(b"\r\n")[0]:
        sys.exit("devtools.py: " + head.split(b"\r\n")[0].decode(errors="replace"))
    sock.sendall(frame(json.dumps({"id": 1, "method": "Runtime.evaluate", "params": {
        "expression": js, "userGesture": True, "awaitPromise": True,
        "returnByValue": True}}).encode()))
    reader = Reader(sock, rest)
    while True:
        answer = json.loads(reader.message())
        if answer.get("id") == 1:
            break
    result = answer.get("result", {})
    if "exceptionDetails" in result or "error" in answer:
        sys.exit("devtools.py: " + json.dumps(answer))
    print(json.dumps(result.get("result", {}).get("value")))


main()
