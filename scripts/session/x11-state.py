#!/usr/bin/env python3
"""x11-state.py WINDOW add|remove STATE: asks the window manager to change a window's
_NET_WM_STATE (e.g. _NET_WM_STATE_FULLSCREEN), as a client does: a ClientMessage to the root.
Speaks to libX11 through ctypes; nothing to install."""
import ctypes
import sys

X11 = ctypes.cdll.LoadLibrary("libX11.so.6")
X11.XOpenDisplay.restype = ctypes.c_void_p
X11.XOpenDisplay.argtypes = [ctypes.c_char_p]
X11.XDefaultRootWindow.restype = ctypes.c_ulong
X11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
X11.XInternAtom.restype = ctypes.c_ulong
X11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
X11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
X11.XFlush.argtypes = [ctypes.c_void_p]
X11.XCloseDisplay.argtypes = [ctypes.c_void_p]


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def main():
    window, action, state = int(sys.argv[1], 0), sys.argv[2], sys.argv[3]
    d = X11.XOpenDisplay(None)
    if not d:
        raise SystemExit("x11-state: cannot open the display")
    root = X11.XDefaultRootWindow(d)
    ev = ClientMessage()
    ev.type = 33  # ClientMessage
    ev.send_event = 1
    ev.window = window
    ev.message_type = X11.XInternAtom(d, b"_NET_WM_STATE", 0)
    ev.format = 32
    ev.data[0] = 1 if action == "add" else 0
    ev.data[1] = X11.XInternAtom(d, state.encode(), 0)
    ev.data[3] = 1  # a normal application
    mask = (1 << 19) | (1 << 20)  # SubstructureNotify | SubstructureRedirect
    X11.XSendEvent(d, root, 0, mask, ctypes.byref(ev))
    X11.XFlush(d)
    X11.XCloseDisplay(d)


if __name__ == "__main__":
    main()
