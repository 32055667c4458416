#!/usr/bin/env python3
"""Makes the benchmark archive: 2,000 files, about 200 MB, mixed text and
binary, deflated by Info-ZIP zip. Usage: make_bench_archive.py OUT.zip

With --many: 100,000 small files in 100 folders, deflated by Python's
zipfile (with the ZIP64 end records that so many entries need), for the
time of reading a large central directory.
Usage: make_bench_archive.py --many OUT.zip"""
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zipfile

FILES = 2000
TOTAL = 200 * 1000 * 1000


def make_many(out):
    with zipfile.ZipFile(out + ".part", "w", zipfile.ZIP_DEFLATED) as zf:
        for i in range(100000):
            zf.writestr(f"dir{i % 100:02d}/file{i:06d}.txt", b"small file %d\n" % i)
    os.replace(out + ".part", out)


def main():
    if sys.argv[1] == "--many":
        make_many(os.path.abspath(sys.argv[2]))
        return
    out = os.path.abspath(sys.argv[1])
    rng = random.Random(2000)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(5000)]
    text = b" ".join(rng.choice(words) + (b"\n" if rng.random() < 0.1 else b"") for _ in range(400000))
    binary = rng.randbytes(8 * 1024 * 1024)
    # Machine code and images sit between text and noise: repeat short random runs.
    semi = b"".join(rng.randbytes(rng.randint(4, 64)) * rng.randint(1, 8) for _ in range(200000))
    sources = [text, binary, semi]
    work = tempfile.mkdtemp(prefix="zipbench-")
    try:
        average = TOTAL // FILES
        for i in range(FILES):
            source = sources[i % 3]
            size = rng.randint(average // 2, average * 3 // 2)
            start = rng.randint(0, max(0, len(source) - size))
            data = (source * (size // len(source) + 2))[start:start + size]
            path = os.path.join(work, f"dir{i % 40:02d}", f"file{i:04d}.{['txt', 'bin', 'dat'][i % 3]}")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        if os.path.exists(out):
            os.remove(out)
        subprocess.run(["zip", "-r", "-q", out, "."], cwd=work, check=True)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
