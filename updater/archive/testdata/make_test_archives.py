#!/usr/bin/env python3
"""Makes the ZIP archives the reader tests read, with real tools.

Usage: make_test_archives.py OUTDIR

Writes a source tree, archives it with Info-ZIP zip (plain, streamed through
a pipe so that it uses data descriptors, forced ZIP64, with a comment, with a
password, with a GBK-named file), Python's zipfile (deflated, stored, forced
ZIP64, and with the ZIP64 limits lowered so every size and offset goes
through the 0x0001 extra field and the ZIP64 end records), 7z and bsdtar.

OUTDIR/manifest.txt lists, per archive and in central-directory order, every
entry: archive, stored name as hex, D or F, and for files an ASCII-named copy
of the expected content (names in GBK bytes cannot be opened under Wine).
"""
import os
import random
import shutil
import subprocess
import sys
import zipfile

GBK_NAME = "中文名称.txt".encode("gbk")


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


def main():
    out = os.path.abspath(sys.argv[1])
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

    # Not part of the manifest: an encrypted archive and a long path.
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


if __name__ == "__main__":
    main()
