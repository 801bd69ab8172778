#!/usr/bin/python3
"""Writes a stand-in disc image for the demo: the header of the game's NTSC 1.02 disc (game code
GALE, maker 01, disc 0, revision 2) and zeros after it. Its digest is in no row of the table of
known images, so the launcher's check answers "unknown" and setup offers to use it anyway, which
is how a newcomer without the game gets through the disc-image step.

usage: make_demo_disc.py <output file>
"""
import os
import sys

SIZE = 64 * 1024


def main() -> None:
    out = sys.argv[1]
    os.makedirs(os.path.dirname(out), exist_ok=True)
    header = b"GALE01" + bytes([0, 2])
    tmp = out + ".tmp"
    with open(tmp, "wb") as f:
        f.write(header + bytes(SIZE - len(header)))
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
