#!/usr/bin/env python3
"""Writes the checksum of a Windows program's PE header into that header.

    pe_checksum.py FILE...          sets the checksum of each file
    pe_checksum.py --check FILE...  exit code 1 when a file's checksum is wrong

The linker leaves the field 0; signing tools (osslsigncode) compute it, and
so does `osslsigncode remove-signature`. A release sets it on the unsigned
programs, so that a signed program with its signature removed is the
unsigned program byte for byte, which is how anyone checks a signed release
against a build of its commit.

The program must end on an 8-byte boundary (a signature is appended there):
linkers align the file to 512 bytes, and a file that is not is refused
rather than padded.
"""

import struct
import sys


def checksum_offset(data):
    """Where the checksum field is: in the optional header, at the same
    offset for PE32 and PE32+."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        raise ValueError("not a Windows program (no MZ header)")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0" or len(data) < pe + 24 + 68:
        raise ValueError("not a Windows program (no PE header)")
    return pe + 24 + 64


def pe_checksum(data, offset):
    """The 16-bit one's-complement sum of the file with the checksum field
    left out, plus the file's length."""
    padded = data + b"\0" * (len(data) % 2)
    words = struct.unpack("<%dH" % (len(padded) // 2), padded)
    total = sum(words) - words[offset // 2] - words[offset // 2 + 1]
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def main(argv):
    check = argv[1:2] == ["--check"]
    files = argv[2:] if check else argv[1:]
    if not files:
        print(__doc__, file=sys.stderr)
        return 2
    status = 0
    for path in files:
        with open(path, "rb") as f:
            data = bytearray(f.read())
        try:
            offset = checksum_offset(data)
        except ValueError as e:
            print("%s: %s" % (path, e), file=sys.stderr)
            return 1
        if len(data) % 8:
            print("%s: its size (%d) is not a multiple of 8" % (path, len(data)), file=sys.stderr)
            return 1
        want = pe_checksum(data, offset)
        have = struct.unpack_from("<I", data, offset)[0]
        if check:
            if have != want:
                print("%s: checksum %08X, should be %08X" % (path, have, want), file=sys.stderr)
                status = 1
        elif have != want:
            struct.pack_into("<I", data, offset, want)
            with open(path, "r+b") as f:
                f.write(data)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
