#!/usr/bin/python3
"""The virtual appliance's sound output: takes the samples that ALSA's file plugin
writes to its standard input (a WAV header, then the frames) at the pace of a real
card, and drops them.

The writer blocks while the pipe is full, so a player that takes its clock from the
device plays in real time. The pipe's own fill counts as already played: the first
frames wait until the pipe's capacity worth of time has passed, so the player's end
comes when the last frame is due. A pause of the writer is no debt: the pace starts
again from the time reading goes on.
"""
import fcntl
import os
import struct
import sys
import time

F_GETPIPE_SZ = 1032
HEADER = 44  # RIFF, fmt and data chunk heads as the file plugin writes them
BYTE_RATE_AT = 28


def main():
    # Only the samples are ours: nothing else the player's process held stays open here.
    os.closerange(3, os.sysconf("SC_OPEN_MAX"))
    src = sys.stdin.buffer
    try:
        ahead = fcntl.fcntl(0, F_GETPIPE_SZ)
    except OSError:
        ahead = 0
    head = src.read(HEADER)
    if len(head) < HEADER:
        return 0
    rate = struct.unpack_from("<I", head, BYTE_RATE_AT)[0] or 1
    start = time.monotonic()
    taken = ahead
    while True:
        chunk = src.read(max(rate // 50, 1))
        if not chunk:
            return 0
        taken += len(chunk)
        due = start + taken / rate
        now = time.monotonic()
        if now > due + 0.2:
            start = now - taken / rate
        elif due > now:
            time.sleep(due - now)


if __name__ == "__main__":
    sys.exit(main())
