#!/usr/bin/env python3
"""Watches a rectangle of an X screen for a change, for app-latency.bench.js.

    screen_watch.py X Y WIDTH HEIGHT

Reads commands on stdin, one per line:
  watch TIMEOUT_MS  take the rectangle's content as the baseline, print "armed", then print the
                    milliseconds until the content first differs from it, or "timeout"
  log SECONDS       for that long, print "at MS" with the wall-clock time (Unix epoch, ms) of each
                    change of the content, then "end"
Uses libX11 through ctypes (XGetImage of the root window), so it needs only the display.
"""
import ctypes
import ctypes.util
import hashlib
import os
import sys
import time

ALL_PLANES = ctypes.c_ulong(0xFFFFFFFF)
Z_PIXMAP = 2


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_char)),
        ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
        ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int),
    ]


def main():
    x, y, w, h = (int(v) for v in sys.argv[1:5])
    xlib = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XGetImage.restype = ctypes.POINTER(XImage)
    xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                               ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    display = xlib.XOpenDisplay(os.environ.get("DISPLAY", ":0").encode())
    if not display:
        print("no display", flush=True)
        return 1
    root = xlib.XDefaultRootWindow(display)

    def snapshot():
        img = xlib.XGetImage(display, root, x, y, w, h, ALL_PLANES, Z_PIXMAP)
        if not img:
            return b""
        size = img.contents.bytes_per_line * img.contents.height
        digest = hashlib.blake2b(ctypes.string_at(img.contents.data, size), digest_size=16).digest()
        # XDestroyImage is a C macro; for a plain ZPixmap image it frees the data and the record.
        libc.free(img.contents.data)
        libc.free(img)
        return digest

    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    libc.free.argtypes = [ctypes.c_void_p]
    libc.free.restype = None
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "log":
            last = snapshot()
            end = time.monotonic() + float(words[1])
            while time.monotonic() < end:
                now = snapshot()
                if now != last:
                    print(f"at {time.time() * 1000.0:.1f}", flush=True)
                    last = now
                time.sleep(0.001)
            print("end", flush=True)
            continue
        if len(words) != 2 or words[0] != "watch":
            continue
        baseline = snapshot()
        armed = time.monotonic()
        print("armed", flush=True)
        end = armed + float(words[1]) / 1000.0
        result = "timeout"
        while time.monotonic() < end:
            if snapshot() != baseline:
                result = f"{(time.monotonic() - armed) * 1000.0:.1f}"
                break
            time.sleep(0.005)
        print(result, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
