#!/usr/bin/env python3
"""Writes a ZIP archive for the extraction tests with Python's zipfile.

Usage: make_test_zip.py OUT.zip < listing

Each line of the listing is: KIND FLAG NAMEHEX DATAHEX
  KIND  "stored", "deflated" or "dir"
  FLAG  "utf8" (general-purpose bit 11 set) or "raw" (the name bytes as they
        are, bit 11 clear: how old tools store GBK names)
  NAMEHEX / DATAHEX  the stored name and the content, hex encoded ("-" = empty)
"""
import sys
import zipfile


class RawNameInfo(zipfile.ZipInfo):
    """A ZipInfo whose stored name bytes and UTF-8 flag are given exactly."""

    def __init__(self, raw_name, utf8):
        super().__init__(raw_name.decode("latin-1"))
        self.raw_name = raw_name
        self.utf8 = utf8

    def _encodeFilenameFlags(self):
        return self.raw_name, (self.flag_bits | 0x800) if self.utf8 else (self.flag_bits & ~0x800)


def unhex(text):
    return b"" if text == "-" else bytes.fromhex(text)


def main():
    out = sys.argv[1]
    with zipfile.ZipFile(out, "w") as zf:
        for line in sys.stdin:
            if not line.strip():
                continue
            kind, flag, name_hex, data_hex = line.split()
            info = RawNameInfo(unhex(name_hex), flag == "utf8")
            info.date_time = (2024, 1, 2, 3, 4, 6)
            if kind == "dir":
                info.external_attr = (0o40755 << 16) | 0x10
                info.compress_type = zipfile.ZIP_STORED
                zf.writestr(info, b"")
                continue
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED if kind == "deflated" else zipfile.ZIP_STORED
            zf.writestr(info, unhex(data_hex))


if __name__ == "__main__":
    main()
