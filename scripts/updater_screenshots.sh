#!/usr/bin/env bash
# Screenshots of the updater's progress window during a real update, one per
# language, for the README: docs/screenshots/updater-<lang>.png.
#
#   scripts/updater_screenshots.sh [BUILD_DIR]     (default: build/windows)
#
# Needs the Windows build (bin/updater.exe, testprogs/). It runs the real
# updater.exe under Wine on a virtual X display, inside a Wine virtual
# desktop so that the window gets its caption, on a sample application
# folder whose update.zip holds enough files for the extraction to be caught
# half way. The language is chosen the way a user's would be: Wine takes the
# user's UI language from LC_ALL.
#
# The script uses a Wine prefix of its own (BUILD_DIR/screenshot-prefix),
# set up for the pictures: a caption font with CJK glyphs and the Marlett
# font for the caption's close box. The product itself is not changed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/windows}" && pwd)
out="$root/docs/screenshots"
mkdir -p "$out"

export PM_BIN_DIR="$build/bin"
export PM_TESTPROGS_DIR="$build/testprogs"
export PM_SOURCE_DIR="$root"
export PM_BUILD_DIR="$build"
export PM_WINEPREFIX="$build/screenshot-prefix"
export SHOTS_OUT="$out"

exec python3 - <<'PY'
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.environ["PM_SOURCE_DIR"], "tests", "e2e"))
import harness  # noqa: E402

LANGS = [  # catalogue code, a locale Wine maps to it
    ("zh-CN", "zh_CN.UTF-8"), ("zh-TW", "zh_TW.UTF-8"), ("en-US", "en_US.UTF-8"),
    ("ko-KR", "ko_KR.UTF-8"), ("ja-JP", "ja_JP.UTF-8"), ("vi-VN", "vi_VN.UTF-8"),
    ("nb-NO", "nb_NO.UTF-8"), ("ru-RU", "ru_RU.UTF-8"), ("es-ES", "es_ES.UTF-8"),
    ("fr-FR", "fr_FR.UTF-8"), ("tr-TR", "tr_TR.UTF-8"),
]
DESKTOP = (640, 400)
# ImageMagick itself, not a stand-in of the same name earlier on PATH.
CONVERT = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"
FILES = 2500


def wine(args, env_extra=None, timeout=120):
    env = harness.wine_env((), env_extra)
    return subprocess.run(["wine"] + args, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout)


def prepare_prefix():
    prefix = harness.ensure_prefix()
    fonts = os.path.join(prefix, "drive_c", "windows", "Fonts")
    os.makedirs(fonts, exist_ok=True)
    shutil.copy("/usr/share/wine/fonts/marlett.ttf", fonts)
    # The caption font (a LOGFONTW: 12 px, bold, default charset) set to a
    # face that has CJK glyphs; Wine's default caption font has none.
    face = "WenQuanYi Micro Hei".encode("utf-16-le").ljust(64, b"\0")
    logfont = struct.pack("<5i8B", -12, 0, 0, 0, 700, 0, 0, 0, 1, 0, 0, 0, 0) + face
    wine(["reg", "add", r"HKCU\Control Panel\Desktop\WindowMetrics", "/v", "CaptionFont",
          "/t", "REG_BINARY", "/d", logfont.hex(), "/f"])
    harness.wait_wineserver()


def make_sample(folder):
    """An application folder with main.exe and an update.zip that replaces it
    and adds FILES small data files."""
    os.makedirs(folder)
    main = harness.prog("dummy_app.exe")
    shutil.copy(main, os.path.join(folder, "main.exe"))
    harness.make_zip(os.path.join(folder, "update.zip"), [("main.exe", harness.read(main))] +
                     [("data/part%04d.bin" % i, os.urandom(2048)) for i in range(FILES)])


def bar_fill(png):
    """The progress bar's filled fraction in a screenshot: the longest run of
    the bar's fill colour that ends on the bar's white remainder, over the
    bar's 400 pixels. (The caption has the same colour, but its runs end on
    the title text or the close box.)"""
    ppm = subprocess.run([CONVERT, png, "-strip", "ppm:-"], stdout=subprocess.PIPE, check=True,
                         timeout=60).stdout
    parts = ppm.split(maxsplit=4)
    width, height = int(parts[1]), int(parts[2])
    pixels = parts[4]
    best = 0
    for y in range(height):
        row = pixels[y * width * 3:(y + 1) * width * 3]
        run = 0
        for x in range(width):
            r, g, b = row[3 * x], row[3 * x + 1], row[3 * x + 2]
            if b > 200 and r < 100 and 100 < g < 200:
                run += 1
            else:
                if run and r > 250 and g > 250 and b > 250:
                    best = max(best, run)
                run = 0
    return best / 398.0


def shoot(code, locale, display, work):
    app = os.path.join(work, code)
    make_sample(app)
    tools = harness.FakeTools(os.path.join(work, code + "-tools"))
    env = dict(tools.env(), LC_ALL=locale)
    fakebin = harness.prog("fakebin")
    proc = harness.start_exe(
        "explorer", ["/desktop=pm-shots,%dx%d" % DESKTOP, harness.to_win_path(
            os.path.join(harness.BIN_DIR, "updater.exe")), "--update", harness.to_win_path(app)],
        path_dirs=[fakebin], env=env, display=display,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    frame = os.path.join(work, code + "-frame.png")
    target = os.path.join(os.environ["SHOTS_OUT"], "updater-%s.png" % code)
    saved = False
    deadline = time.monotonic() + 180
    try:
        while time.monotonic() < deadline and not saved:
            raw = os.path.join(work, code + "-raw.png")
            harness.screenshot(display, raw)
            subprocess.run([CONVERT, raw, "-crop", "%dx%d+0+0" % DESKTOP, "+repage", frame],
                           check=True, timeout=60)
            if 0.35 <= bar_fill(frame) <= 0.8:
                # Trim the desktop around the window.
                subprocess.run([CONVERT, frame, "-trim", "+repage", target], check=True, timeout=60)
                saved = True
            time.sleep(0.2)
        log = os.path.join(app, "updater.log")
        while time.monotonic() < deadline:
            with open(log, "rb") as f:
                if "更新完成".encode() in f.read():
                    break
            time.sleep(0.5)
    finally:
        # The desktop and the restarted dummy application live in this
        # prefix only.
        subprocess.run(["wineserver", "-k"], env=harness.wine_env(), timeout=60)
        harness.kill_group(proc)
    print("%s: %s" % (code, target if saved else "NO FRAME CAUGHT"), flush=True)
    return saved


def main():
    prepare_prefix()
    work = tempfile.mkdtemp(prefix="pm-shots-")
    ok = True
    try:
        with harness.Xvfb(width=1024, height=768) as display:
            for code, locale in LANGS:
                ok = shoot(code, locale, display, work) and ok
    finally:
        shutil.rmtree(work, True)
    return 0 if ok else 1


sys.exit(main())
PY
