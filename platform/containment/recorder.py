#!/usr/bin/python3
"""Records every frame that arrives on one network interface, for the containment test.

  recorder.py IFACE FILE

Runs in the recording namespace at the far end of the appliance's only way out. Each
frame received on IFACE (never one this namespace sends) is appended to FILE as one
JSON line {"t": unix seconds, "hex": the whole frame}; "ready" goes to standard output
once the socket is bound. Ends on SIGTERM or SIGINT.
"""
import json
import os
import select
import signal
import socket
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: recorder.py IFACE FILE\n")
        return 2
    iface, path = argv
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.bind((iface, 0))
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    with open(path, "a") as out:
        sys.stdout.write("ready\n")
        sys.stdout.flush()
        while not stop:
            try:
                r, _, _ = select.select([s], [], [], 0.2)
            except InterruptedError:
                continue
            if not r:
                continue
            try:
                frame, addr = s.recvfrom(65535)
            except OSError:  # the link went away with its namespace
                break
            if addr[2] == PACKET_OUTGOING:
                continue
            out.write(json.dumps({"t": time.time(), "hex": frame.hex()}) + "\n")
            out.flush()
            os.fsync(out.fileno())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
