#!/usr/bin/env python3
"""Small X11 helpers for the window tests (no xdotool here).

x11_tools.py find TITLE       the first top-level window with exactly this
                              title: "<id> <width> <height> <x> <y> <mapped 0|1>"
x11_tools.py region FILE X Y W H
                              colours of a region of an `xwd -root` dump as
                              JSON: distinct colours, the most common one and
                              its share, the colour at the top-left pixel, a
                              pixel 12 px inside it, and the centre
x11_tools.py close ID         asks the window to close the way a window
                              manager does (WM_DELETE_WINDOW)
x11_tools.py drag X Y DX DY   presses the left button at X,Y, moves the
                              pointer by DX,DY and lets go (XTest)
x11_tools.py icon ID          the sizes held in the window's _NET_WM_ICON,
                              one "WxH" per line (nothing when it has none)
"""
import ctypes
import json
import re
import struct
import subprocess
import sys
from collections import Counter


def find(title):
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, check=True).stdout
    needle = '"' + title + '":'
    for line in out.splitlines():
        if needle not in line:
            continue
        wid = line.split()[0]
        # "WxH+x+y  +absx+absy": the size and the place on the screen
        m = re.search(r"(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$", line)
        if not m:
            continue
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        mapped = 1 if "IsViewable" in info else 0
        print(wid, *m.groups(), mapped)
        return 0
    return 1


def region(path, x0, y0, w, h):
    data = open(path, "rb").read()
    f = struct.unpack(">25I", data[:100])
    header_size, fmt, width, height = f[0], f[2], f[4], f[5]
    byte_order, bpp, bpl, ncolors = f[7], f[11], f[12], f[19]
    if fmt != 2 or bpp not in (24, 32):
        sys.exit(f"unsupported xwd: format {fmt}, {bpp} bits per pixel")
    masks = f[14:17]
    base = header_size + ncolors * 12
    step = bpp // 8
    endian = "little" if byte_order == 0 else "big"
    shifts = [(m & -m).bit_length() - 1 for m in masks]

    def colour(x, y):
        o = base + y * bpl + x * step
        v = int.from_bytes(data[o:o + step], endian)
        r, g, b = ((v & m) >> s for m, s in zip(masks, shifts))
        return "#%02x%02x%02x" % (r, g, b)

    x1, y1 = min(x0 + w, width), min(y0 + h, height)
    counts = Counter(colour(x, y) for y in range(y0, y1, 2) for x in range(x0, x1, 2))
    total = sum(counts.values()) or 1
    top, top_n = counts.most_common(1)[0] if counts else ("", 0)
    print(json.dumps({
        "colours": len(counts),
        "top": top,
        "top_share": round(top_n / total, 4),
        "corner": colour(x0, y0),
        "inside": colour(min(x0 + 12, x1 - 1), min(y0 + 12, y1 - 1)),
        "centre": colour(x0 + w // 2, y0 + h // 2),
    }))
    return 0


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


def close(wid):
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x.XOpenDisplay(None)
    if not d:
        sys.exit("cannot open the display")
    ev = XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = wid
    ev.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    ev.xclient.data[1] = 0  # CurrentTime
    x.XSendEvent(d, wid, 0, 0, ctypes.byref(ev))
    x.XFlush(d)
    x.XCloseDisplay(d)
    return 0


def drag(x0, y0, dx, dy):
    import time
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    xt = ctypes.cdll.LoadLibrary("libXtst.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xt.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
    xt.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
    d = x.XOpenDisplay(None)
    if not d:
        sys.exit("cannot open the display")

    def move(px, py):
        xt.XTestFakeMotionEvent(d, -1, px, py, 0)
        x.XFlush(d)
        time.sleep(0.03)

    move(x0, y0)
    xt.XTestFakeButtonEvent(d, 1, 1, 0)
    x.XFlush(d)
    time.sleep(0.5)  # the page asks for the drag through its message handler
    steps = 10
    for i in range(1, steps + 1):
        move(x0 + dx * i // steps, y0 + dy * i // steps)
    time.sleep(0.2)
    xt.XTestFakeButtonEvent(d, 1, 0, 0)
    x.XFlush(d)
    x.XCloseDisplay(d)
    return 0


def icon(wid):
    x = ctypes.cdll.LoadLibrary("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                     ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                     ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x.XOpenDisplay(None)
    if not d:
        sys.exit("cannot open the display")
    atype, fmt, n, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.c_void_p()
    # Format-32 items come as C longs; at most 4M of them.
    x.XGetWindowProperty(d, wid, x.XInternAtom(d, b"_NET_WM_ICON", 0), 0, 1 << 22, 0, 6,  # XA_CARDINAL
                         ctypes.byref(atype), ctypes.byref(fmt), ctypes.byref(n), ctypes.byref(after),
                         ctypes.byref(data))
    if data.value and fmt.value == 32:
        vals = ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))
        i = 0
        while i + 2 <= n.value:
            w, h = vals[i], vals[i + 1]
            if w == 0 or h == 0 or i + 2 + w * h > n.value:
                break
            print(f"{w}x{h}")
            i += 2 + w * h
    if data.value:
        x.XFree(data)
    x.XCloseDisplay(d)
    return 0


def main():
    cmd = sys.argv[1]
    if cmd == "find":
        return find(sys.argv[2])
    if cmd == "region":
        return region(sys.argv[2], *map(int, sys.argv[3:7]))
    if cmd == "close":
        return close(int(sys.argv[2], 0))
    if cmd == "drag":
        return drag(*map(int, sys.argv[2:6]))
    if cmd == "icon":
        return icon(int(sys.argv[2], 0))
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
