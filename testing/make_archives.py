#!/usr/bin/env python3
"""Makes the ZIP archives the reader tests read, with real tools.

Usage: make_archives.py reader-set OUTDIR
       make_archives.py listing OUT.zip < LISTING
       make_archives.py wrapped OUT.zip COUNT
       make_archives.py windows OUT.zip NAME...

Writes a source tree, archives it with Info-ZIP zip (plain, streamed through
a pipe so that it uses data descriptors, forced ZIP64, with a comment, with a
password, with a GBK-named file), Python's zipfile (deflated, stored, forced
ZIP64, and with the ZIP64 limits lowered so every size and offset goes
through the 0x0001 extra field and the ZIP64 end records), 7z and bsdtar.

OUTDIR/manifest.txt lists, per archive and in central-directory order, every
entry: archive, stored name as hex, D or F, and for files an ASCII-named copy
of the expected content (names in GBK bytes cannot be opened under Wine).

A listing has one entry a line: KIND FLAG NAMEHEX DATAHEX
  KIND  "stored", "deflated" or "dir"
  FLAG  "utf8" (general-purpose bit 11 set) or "raw" (the name bytes as they
        are, bit 11 clear: how old tools store GBK names)
  NAMEHEX / DATAHEX  the stored name and the content, hex encoded ("-" = empty)

"wrapped" writes COUNT small files the way writers without ZIP64 do past
65,535 entries: the classic end record alone, its counts modulo 65,536.
"windows" writes NAMEs the way .NET Framework's ZipFile and Windows
PowerShell's Compress-Archive do: backslashes, host MS-DOS, no attributes,
folders (names ending in a backslash) as zero-length entries; each file
holds b"content of " + its name.

The end-to-end tests import write_zip, write_wrapped_zip and
write_windows_zip, which do the same from Python.
"""
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import zipfile

GBK_NAME = "中文名称.txt".encode("gbk")
# 70,000 files, as in a large update: the end record's counts read 4,464.
WRAPPED_COUNT = 70000
# An update as .NET Framework and Windows PowerShell zip a folder: a folder
# entry followed by its files, empty folders, a name outside ASCII.
WINDOWS_NAMES = ["assets\\img\\", "assets\\img\\logo.txt", "assets\\img\\icons\\", "assets\\empty\\",
                 "readme.txt", "说明\\", "说明\\文件.txt"]


class RawNameInfo(zipfile.ZipInfo):
    """A ZipInfo whose stored name bytes and UTF-8 flag are given exactly."""

    def __init__(self, raw_name, utf8):
        super().__init__(raw_name.decode("latin-1"))
        self.raw_name = raw_name
        self.utf8 = utf8

    def _encodeFilenameFlags(self):
        return self.raw_name, (self.flag_bits | 0x800) if self.utf8 else (self.flag_bits & ~0x800)


def write_zip(path, items):
    """Writes an archive of exactly `items`, in order: (name, data, utf8=False,
    deflate=True) with the name as bytes (stored as they are) or text (stored
    as UTF-8), and data None for a folder."""
    with zipfile.ZipFile(path, "w") as zf:
        for item in items:
            name, data = item[0], item[1]
            utf8 = item[2] if len(item) > 2 else False
            deflate = item[3] if len(item) > 3 else True
            info = RawNameInfo(name.encode("utf-8") if isinstance(name, str) else name, utf8)
            info.date_time = (2024, 1, 2, 3, 4, 6)
            if data is None:
                info.external_attr = (0o40755 << 16) | 0x10
                info.compress_type = zipfile.ZIP_STORED
                zf.writestr(info, b"")
                continue
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED
            zf.writestr(info, data)


def write_listed_zip(path, listing):
    """write_zip for the lines of a listing (see the top of this file)."""

    def unhex(text):
        return b"" if text == "-" else bytes.fromhex(text)

    items = []
    for line in listing:
        if not line.strip():
            continue
        kind, flag, name_hex, data_hex = line.split()
        items.append((unhex(name_hex), None if kind == "dir" else unhex(data_hex), flag == "utf8",
                      kind == "deflated"))
    write_zip(path, items)


def wrapped_entry(n):
    """Name and content of file n of a wrapped archive."""
    return "files/%05d.txt" % n, b"file %d\n" % n


def write_wrapped_zip(path, count, entry=wrapped_entry):
    """An archive of `count` small deflated files, written the way older Java
    and .NET writers do past 65,535 entries: no ZIP64 end record or locator,
    and the classic end record's two entry counts modulo 65,536 (its
    directory size and offset are right). zipfile writes the ZIP64 records
    for so many entries; they are cut out here. entry(n) gives the name and
    content of entry n."""
    # Written in memory first: zipfile seeks back to every local header.
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as zf:
        for n in range(count):
            name, data = entry(n)
            info = zipfile.ZipInfo(name, (2024, 1, 2, 3, 4, 6))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            zf.writestr(info, data)
    data = buffer.getvalue()
    end = data.rindex(b"PK\x05\x06")
    assert end == len(data) - 22, "no comment expected"
    size, offset = struct.unpack_from("<II", data, end + 12)
    cut = end
    if data[end - 20:end - 16] == b"PK\x06\x07":  # locator, then the ZIP64 end record it names
        cut = struct.unpack_from("<Q", data, end - 20 + 8)[0]
        assert data[cut:cut + 4] == b"PK\x06\x06"
        size, offset = struct.unpack_from("<QQ", data, cut + 40)
    wrapped = count % 0x10000
    record = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, wrapped, wrapped, size, offset, 0)
    with open(path, "wb") as f:
        f.write(data[:cut] + record)


class WindowsInfo(zipfile.ZipInfo):
    """An entry as System.IO.Compression writes it on .NET Framework: the name
    as given (backslashes kept), version made by 2.0 on MS-DOS, no external
    attributes, the UTF-8 flag only for names outside ASCII."""

    def __init__(self, name):
        super().__init__(name, (2024, 1, 2, 3, 4, 6))
        self.create_system = 0
        self.create_version = 20
        self.external_attr = 0

    def _encodeFilenameFlags(self):
        try:
            return self.filename.encode("ascii"), self.flag_bits & ~0x800
        except UnicodeEncodeError:
            return self.filename.encode("utf-8"), self.flag_bits | 0x800


def windows_entry_data(name):
    return b"content of " + name.encode("utf-8")


def write_windows_zip(path, names):
    """Entries named as `names` in that order, as .NET Framework 4.5's
    ZipFile.CreateFromDirectory and Windows PowerShell's Compress-Archive
    write them: backslash separators, and a folder (a name ending in a
    backslash) as a zero-length stored entry with no directory attribute.
    Files are deflated and hold windows_entry_data(name)."""
    with zipfile.ZipFile(path, "w") as zf:
        for name in names:
            info = WindowsInfo(name)
            folder = name.endswith("\\")
            info.compress_type = zipfile.ZIP_STORED if folder else zipfile.ZIP_DEFLATED
            zf.writestr(info, b"" if folder else windows_entry_data(name))
            # zipfile gives an entry without attributes "rw-------"; the
            # central directory is written at close, from this object.
            info.external_attr = 0


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def make_source(src):
    rng = random.Random(5)
    words = [b"update", b"archive", b"palomir", b"cloud", b"phone", b"\xe4\xb8\xad\xe6\x96\x87", b"\n"]
    text = b" ".join(rng.choice(words) for _ in range(60000))
    write(os.path.join(src, "hello.txt"), b"hello, world\n")
    write(os.path.join(src, "empty.txt"), b"")
    write(os.path.join(src, "docs", "readme.md"), text)
    write(os.path.join(src, "bin", "random.bin"), rng.randbytes(300 * 1024))
    write(os.path.join(src, "bin", "zeros.bin"), bytes(1024 * 1024))
    write(os.path.join(src, "deep", "a", "b", "c.txt"), text[:5000])
    write(os.path.join(src, "中文目录", "说明.txt"), "数据\n".encode("utf-8") * 100)
    os.makedirs(os.path.join(src, "emptydir"), exist_ok=True)


def run(args, cwd, **kw):
    env = dict(os.environ, LC_ALL="C", TZ="UTC")
    subprocess.run(args, cwd=cwd, env=env, check=True, stdout=subprocess.DEVNULL, **kw)


def python_zip(path, src, compression, force_zip64=False):
    with zipfile.ZipFile(path, "w", compression) as zf:
        for root, dirs, files in os.walk(src):
            dirs.sort()
            for d in dirs:
                full = os.path.join(root, d)
                zf.write(full, os.path.relpath(full, src))
            for name in sorted(files):
                full = os.path.join(root, name)
                info = zipfile.ZipInfo.from_file(full, os.path.relpath(full, src))
                info.compress_type = compression
                with open(full, "rb") as f, zf.open(info, "w", force_zip64=force_zip64) as out:
                    shutil.copyfileobj(f, out)


def python_zip_all_zip64(path, src):
    saved = zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT
    zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = 0, 0
    try:
        python_zip(path, src, zipfile.ZIP_DEFLATED, force_zip64=True)
    finally:
        zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = saved


def raw_name(info):
    if info.flag_bits & 0x800:
        return info.orig_filename.encode("utf-8")
    return info.orig_filename.encode("cp437")


def make_reader_set(out):
    out = os.path.abspath(out)
    src = os.path.join(out, "src")
    gbk = os.path.join(out, "gbk")
    make_source(src)
    os.makedirs(gbk, exist_ok=True)
    with open(os.path.join(os.fsencode(gbk), GBK_NAME), "wb") as f:
        f.write("GBK 名称的文件\n".encode("utf-8"))

    roots = {}

    def tool(name, root, args, cwd=None):
        run(args, cwd or root)
        roots[name] = root

    a = lambda name: os.path.join(out, name)
    tool("info-zip.zip", src, ["zip", "-r", "-q", a("info-zip.zip"), "."])
    # Streamed to a pipe zip cannot seek back, so it writes data descriptors.
    tool("info-zip-stream.zip", src, ["sh", "-c", 'zip -r -q - . | cat > "$0"', a("info-zip-stream.zip")])
    tool("info-zip-zip64.zip", src, ["zip", "-r", "-q", "-fz", a("info-zip-zip64.zip"), "."])
    tool("info-zip-stored.zip", src, ["zip", "-r", "-q", "-0", a("info-zip-stored.zip"), "."])
    tool("info-zip-comment.zip", src, ["sh", "-c", 'zip -r -q "$0" . && echo "a comment after the directory" | zip -q -z "$0"',
                                       a("info-zip-comment.zip")])
    tool("info-zip-gbk.zip", gbk, ["zip", "-q", a("info-zip-gbk.zip"), os.fsdecode(GBK_NAME)])
    python_zip(a("python-deflated.zip"), src, zipfile.ZIP_DEFLATED)
    roots["python-deflated.zip"] = src
    python_zip(a("python-stored.zip"), src, zipfile.ZIP_STORED)
    roots["python-stored.zip"] = src
    python_zip(a("python-force-zip64.zip"), src, zipfile.ZIP_DEFLATED, force_zip64=True)
    roots["python-force-zip64.zip"] = src
    python_zip_all_zip64(a("python-all-zip64.zip"), src)
    roots["python-all-zip64.zip"] = src
    tool("7z.zip", src, ["7z", "a", "-tzip", "-bd", a("7z.zip"), "."])
    tool("bsdtar.zip", src, ["bsdtar", "--format", "zip", "-cf", a("bsdtar.zip"), "."])

    # Not part of the manifest: an encrypted archive and a long path, and
    # the archives of writers that the tools here are not (their tests know
    # what they hold).
    write_wrapped_zip(a("wrapped-70000.zip"), WRAPPED_COUNT)
    write_windows_zip(a("windows-folders.zip"), WINDOWS_NAMES)
    # GBK names without the UTF-8 flag: the second byte of "乗" is 0x5C,
    # which is no folder separator there; "数据\" is a folder.
    write_zip(a("gbk-backslash.zip"), [("数据乗".encode("gbk"), b"a file"), ("数据\\".encode("gbk"), b"")])
    run(["zip", "-q", "-P", "secret", a("encrypted.zip"), "hello.txt"], src)
    deep = os.path.join(out, *(["a-folder-name-that-is-forty-characters-long"] * 8))
    os.makedirs(deep)
    shutil.copy(a("info-zip.zip"), os.path.join(deep, "long-path.zip"))
    with open(os.path.join(out, "long-path.txt"), "w") as f:
        f.write(os.path.relpath(os.path.join(deep, "long-path.zip"), out).replace(os.sep, "/"))

    copies = os.path.join(out, "expected")
    os.makedirs(copies)
    lines = []
    copied = {}
    for archive, root in roots.items():
        with zipfile.ZipFile(a(archive)) as zf:
            for n, info in enumerate(zf.infolist()):
                raw = raw_name(info)
                rel = raw[2:] if raw.startswith(b"./") else raw
                path = os.path.join(os.fsencode(root), rel.rstrip(b"/"))
                if os.path.isdir(path):
                    lines.append(f"{archive}\t{raw.hex()}\tD\t-")
                    continue
                if path not in copied:
                    copied[path] = f"expected/{len(copied)}"
                    shutil.copy(path, os.path.join(out, copied[path]))
                copy = copied[path]
                lines.append(f"{archive}\t{raw.hex()}\tF\t{copy}")
    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


def main(argv):
    if len(argv) == 2 and argv[0] == "reader-set":
        make_reader_set(argv[1])
    elif len(argv) == 2 and argv[0] == "listing":
        write_listed_zip(argv[1], sys.stdin)
    elif len(argv) == 3 and argv[0] == "wrapped":
        write_wrapped_zip(argv[1], int(argv[2]))
    elif len(argv) >= 2 and argv[0] == "windows":
        write_windows_zip(argv[1], argv[2:])
    else:
        sys.exit(__doc__.split("\n\n")[1])


if __name__ == "__main__":
    main(sys.argv[1:])
