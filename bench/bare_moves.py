"""The floor of placing natively, for bench/run.sh: COUNT bare replacing
renames, each of a written, flushed and closed file over an old one beside
it, in FOLDERS folders below FOLDER (made here); prints the seconds of the
renames alone. On a file system that frees (and discards) the replaced
file's blocks at the rename, that is most of what placing costs.

Usage: bare_moves.py FOLDER COUNT FOLDERS SIZE"""

import os
import sys
import time


def main():
    root, count, folders, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    targets = []
    for i in range(count):
        folder = os.path.join(root, "d%d" % (i % folders))
        os.makedirs(folder, exist_ok=True)
        target = os.path.join(folder, "f%d.dat" % i)
        for path, fill in ((target, b"o"), (target + ".tmp", b"n")):
            with open(path, "wb") as f:
                f.write(fill * size)
                f.flush()
                os.fsync(f.fileno())
        targets.append(target)
    start = time.monotonic()
    for target in targets:
        os.rename(target + ".tmp", target)
    print("%.3f" % (time.monotonic() - start))


if __name__ == "__main__":
    main()
