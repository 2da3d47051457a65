#!/usr/bin/env python3
"""vptr.py FIFO WIDTH HEIGHT: a virtual pointer for wlroots compositors (sway).

Speaks the Wayland wire protocol directly (no bindings needed): binds
zwlr_virtual_pointer_manager_v1, creates one pointer (so the seat gains the pointer
capability and clients such as swaybar get wl_pointer events), then reads commands
from FIFO, one per line:
    move X Y          absolute motion to X,Y (layout pixels)
    click X Y [BTN]   motion, then press and release (BTN: left|right|middle)
"""
import os
import socket
import struct
import sys
import time

BUTTONS = {"left": 0x110, "right": 0x111, "middle": 0x112}


class Conn:
    def __init__(self):
        path = os.path.join(os.environ["XDG_RUNTIME_DIR"], os.environ.get("WAYLAND_DISPLAY", "wayland-0"))
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect(path)
        self.next_id = 2
        self.buf = b""

    def new_id(self):
        i = self.next_id
        self.next_id += 1
        return i

    def send(self, obj, opcode, payload=b""):
        size = 8 + len(payload)
        self.s.sendall(struct.pack("<II", obj, (size << 16) | opcode) + payload)

    def read_events(self, until_callback):
        """Returns the events read until the wl_callback until_callback fires."""
        events = []
        while True:
            while len(self.buf) < 8:
                self.buf += self.s.recv(65536)
            obj, word = struct.unpack("<II", self.buf[:8])
            size, opcode = word >> 16, word & 0xFFFF
            while len(self.buf) < size:
                self.buf += self.s.recv(65536)
            body, self.buf = self.buf[8:size], self.buf[size:]
            if obj == 1 and opcode == 0:
                raise SystemExit("wayland error: %r" % body)
            events.append((obj, opcode, body))
            if obj == until_callback:
                return events


def string(s):
    b = s.encode() + b"\0"
    return struct.pack("<I", len(b)) + b + b"\0" * ((4 - len(b) % 4) % 4)


def parse_string(body, off):
    (n,) = struct.unpack_from("<I", body, off)
    s = body[off + 4 : off + 4 + n - 1].decode()
    return s, off + 4 + ((n + 3) // 4) * 4


def main():
    fifo, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    c = Conn()
    registry = c.new_id()
    c.send(1, 1, struct.pack("<I", registry))  # wl_display.get_registry
    cb = c.new_id()
    c.send(1, 0, struct.pack("<I", cb))  # wl_display.sync
    manager_name = None
    for obj, opcode, body in c.read_events(cb):
        if obj == registry and opcode == 0:
            (name,) = struct.unpack_from("<I", body, 0)
            iface, off = parse_string(body, 4)
            if iface == "zwlr_virtual_pointer_manager_v1":
                manager_name = name
    if manager_name is None:
        raise SystemExit("no zwlr_virtual_pointer_manager_v1")
    manager = c.new_id()
    c.send(registry, 0, struct.pack("<I", manager_name) + string("zwlr_virtual_pointer_manager_v1")
           + struct.pack("<II", 1, manager))  # wl_registry.bind
    pointer = c.new_id()
    c.send(manager, 0, struct.pack("<II", 0, pointer))  # create_virtual_pointer(seat=null)
    cb = c.new_id()
    c.send(1, 0, struct.pack("<I", cb))
    c.read_events(cb)
    t0 = time.monotonic()

    def now():
        return int((time.monotonic() - t0) * 1000) & 0xFFFFFFFF

    def move(x, y):
        c.send(pointer, 1, struct.pack("<IIIII", now(), int(x), int(y), width, height))  # motion_absolute
        c.send(pointer, 4)  # frame

    def button(b, state):
        c.send(pointer, 2, struct.pack("<III", now(), b, state))
        c.send(pointer, 4)

    print("ready", flush=True)
    while True:
        with open(fifo) as f:
            for line in f:
                parts = line.split()
                if not parts:
                    continue
                if parts[0] == "move":
                    move(parts[1], parts[2])
                elif parts[0] == "click":
                    move(parts[1], parts[2])
                    time.sleep(0.05)
                    b = BUTTONS[parts[3] if len(parts) > 3 else "left"]
                    button(b, 1)
                    time.sleep(0.05)
                    button(b, 0)
                elif parts[0] == "quit":
                    return
                cb = c.new_id()
                c.send(1, 0, struct.pack("<I", cb))
                c.read_events(cb)


if __name__ == "__main__":
    main()
