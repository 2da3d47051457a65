#!/usr/bin/env python3
"""x11-windows.py [all|unmanaged]: one JSON object per viewable X window a user sees: those the
window manager manages (_NET_CLIENT_LIST, unless "unmanaged") and the override-redirect ones
mapped on the root, in stacking order, bottom first. Fields: title, app, client ("x11"), x, y,
w, h, focused, fullscreen, unmanaged, skipTaskbar, xid, pid (_NET_WM_PID, 0 when unset), stack
(the position among the root's children, higher is above). One connection for all of it: the same as xwininfo and xprop per
window, in a few milliseconds instead of seconds. Speaks to libX11 through ctypes."""
import ctypes
import json
import sys

X11 = ctypes.cdll.LoadLibrary("libX11.so.6")
Display = ctypes.c_void_p
Window = ctypes.c_ulong
Atom = ctypes.c_ulong


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", Window), ("c_class", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


X11.XOpenDisplay.restype = Display
X11.XOpenDisplay.argtypes = [ctypes.c_char_p]
X11.XDefaultRootWindow.restype = Window
X11.XDefaultRootWindow.argtypes = [Display]
X11.XInternAtom.restype = Atom
X11.XInternAtom.argtypes = [Display, ctypes.c_char_p, ctypes.c_int]
X11.XQueryTree.argtypes = [Display, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                           ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
X11.XGetWindowAttributes.argtypes = [Display, Window, ctypes.POINTER(XWindowAttributes)]
X11.XTranslateCoordinates.argtypes = [Display, Window, Window, ctypes.c_int, ctypes.c_int,
                                      ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                      ctypes.POINTER(Window)]
X11.XGetWindowProperty.argtypes = [Display, Window, Atom, ctypes.c_long, ctypes.c_long,
                                   ctypes.c_int, Atom, ctypes.POINTER(Atom),
                                   ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.POINTER(ctypes.c_ubyte))]
X11.XFree.argtypes = [ctypes.c_void_p]
X11.XCloseDisplay.argtypes = [Display]
# A window that goes away between the listing and the question is skipped, not fatal.
ErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, Display, ctypes.c_void_p)
ignore_errors = ErrorHandler(lambda d, e: 0)
X11.XSetErrorHandler(ignore_errors)


def prop(d, w, name, kind=0):
    """The property's items: bytes for 8-bit formats, a list of ints for 32-bit ones."""
    atom = X11.XInternAtom(d, name.encode(), 0)
    actual, fmt, n, after = Atom(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.POINTER(ctypes.c_ubyte)()
    if X11.XGetWindowProperty(d, w, atom, 0, 65536, 0, kind, ctypes.byref(actual),
                              ctypes.byref(fmt), ctypes.byref(n), ctypes.byref(after),
                              ctypes.byref(data)) != 0 or not data:
        return None
    try:
        if fmt.value == 8:
            return ctypes.string_at(data, n.value)
        if fmt.value == 32:
            return list(ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[:n.value])
        return None
    finally:
        X11.XFree(data)


def main():
    only = sys.argv[1] if len(sys.argv) > 1 else "all"
    d = X11.XOpenDisplay(None)
    if not d:
        sys.exit("x11-windows: no X display")
    root = X11.XDefaultRootWindow(d)
    root_ret, parent = Window(), Window()
    children, count = ctypes.POINTER(Window)(), ctypes.c_uint()
    X11.XQueryTree(d, root, ctypes.byref(root_ret), ctypes.byref(parent), ctypes.byref(children),
                   ctypes.byref(count))
    stack = [children[i] for i in range(count.value)]
    if children:
        X11.XFree(children)

    def attributes(w):
        a = XWindowAttributes()
        return a if X11.XGetWindowAttributes(d, w, ctypes.byref(a)) else None

    active = (prop(d, root, "_NET_ACTIVE_WINDOW") or [0])[0]
    managed = [] if only == "unmanaged" else (prop(d, root, "_NET_CLIENT_LIST") or [])
    ids = list(managed)
    for w in stack:
        a = attributes(w)
        if a and a.override_redirect and a.map_state == 2 and w not in ids:
            ids.append(w)

    # A managed window's place in the stack is that of the root child (its frame) holding it.
    def stack_index(w):
        cur = w
        while True:
            if cur in stack:
                return stack.index(cur)
            r, p = Window(), Window()
            kids, n = ctypes.POINTER(Window)(), ctypes.c_uint()
            if not X11.XQueryTree(d, cur, ctypes.byref(r), ctypes.byref(p), ctypes.byref(kids),
                                  ctypes.byref(n)):
                return -1
            if kids:
                X11.XFree(kids)
            if not p.value or p.value == cur:
                return -1
            cur = p.value

    utf8 = X11.XInternAtom(d, b"UTF8_STRING", 0)
    fullscreen = X11.XInternAtom(d, b"_NET_WM_STATE_FULLSCREEN", 0)
    skip = X11.XInternAtom(d, b"_NET_WM_STATE_SKIP_TASKBAR", 0)
    rows = []
    for w in ids:
        a = attributes(w)
        if not a or a.map_state != 2:
            continue
        if a.override_redirect and a.width <= 1 and a.height <= 1:
            continue
        x, y, child = ctypes.c_int(), ctypes.c_int(), Window()
        X11.XTranslateCoordinates(d, w, root, -a.border_width, -a.border_width, ctypes.byref(x),
                                  ctypes.byref(y), ctypes.byref(child))
        title = prop(d, w, "_NET_WM_NAME", utf8) or prop(d, w, "WM_NAME") or b""
        wm_class = (prop(d, w, "WM_CLASS") or b"").split(b"\0")
        state = prop(d, w, "_NET_WM_STATE") or []
        rows.append({"title": title.decode("utf-8", "replace"),
                     "app": wm_class[1].decode("utf-8", "replace") if len(wm_class) > 1 else "",
                     "client": "x11", "x": x.value, "y": y.value, "w": a.width, "h": a.height,
                     "focused": w == active, "fullscreen": fullscreen in state,
                     "unmanaged": bool(a.override_redirect), "skipTaskbar": skip in state,
                     "xid": hex(w), "pid": (prop(d, w, "_NET_WM_PID") or [0])[0],
                     "stack": stack_index(w)})
    X11.XCloseDisplay(d)
    for row in sorted(rows, key=lambda r: r["stack"]):
        print(json.dumps(row))


main()
