#!/usr/bin/env python3
"""Release builds of one commit in two folders, and signing.

Two checkouts of the same sources at different paths (of different lengths)
are released minutes apart, in different time zones: the first without
signing, the second with --sign, a throw-away certificate made here and a
time-stamping server on 127.0.0.1. The programs must come out byte for byte
the same, the signatures and time stamps must verify against their
certificates (and the signatures against no other), the password must show
nowhere (also with the script traced, SHELLOPTS=xtrace), the signed programs
must still run under Wine, and a wrong password, a missing certificate or one
without its key must fail before anything lands in dist/. Each release gets
a TMPDIR of its own inside the scratch folder, which must be empty after the
run, failed runs included.

The first checkout has changes that are not committed, none of them an
input of the build: a file changed and one new, which make its version
"-dirty" and which VERSION must list, and an ignored header at its root (on
the include path) that would stop the build were it compiled, since the
build takes only the files git sees. A second release of that version must
be refused, leaving the first as it was. The second checkout is released
with a compiler environment that would stop the build too (include and
library paths, flags).

The sources are the working tree (tracked files and new ones that are not
ignored), committed to no branch: during development that is what is being
changed, and in CI's clean clone it is HEAD itself.

Run by run.sh, which gives the folder PM_RELEASE_SCRATCH and a Wine prefix
of the test's own (PM_WINEPREFIX) and ends its Wine session. The last line
counts the checks: "checks: N passed, N failed".
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from time_stamp_server import TimeStampServer  # noqa: E402

SCRATCH = os.environ["PM_RELEASE_SCRATCH"]
PROGRAMS = ["pmguard.exe", "updater.exe"]
checks = harness.Checks()
check = checks.check


def run(args, cwd=None, env=None, timeout=600):
    return subprocess.run(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout)


def git(*args, env=None, cwd=ROOT):
    done = run(["git"] + list(args), cwd=cwd, env=env)
    if done.returncode != 0:
        raise RuntimeError("git %s: %s" % (" ".join(args), done.stdout.decode("utf-8", "replace")))
    return done.stdout.decode().strip()


def working_tree_commit():
    """A commit of the working tree as it is, on no branch; HEAD when the
    tree is clean. A private index leaves the developer's own untouched."""
    env = dict(os.environ, GIT_INDEX_FILE=os.path.join(SCRATCH, "index"),
               GIT_AUTHOR_NAME="release test", GIT_AUTHOR_EMAIL="release-test@localhost",
               GIT_COMMITTER_NAME="release test", GIT_COMMITTER_EMAIL="release-test@localhost")
    git("read-tree", "HEAD", env=env)
    git("add", "-A", env=env)
    tree = git("write-tree", env=env)
    if tree == git("rev-parse", "HEAD^{tree}"):
        return git("rev-parse", "HEAD")
    return git("commit-tree", tree, "-p", "HEAD", "-m", "release test: the working tree", env=env)


def checkout(commit, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    git("clone", "-q", "--no-checkout", ROOT, path)
    git("checkout", "-q", "--detach", commit, cwd=path)


# The temporary folder of every release run, emptied after each.
RELEASE_TMPDIR = os.path.join(SCRATCH, "tmp")


def release_env(**extra):
    """The environment of a release run: nothing of the caller's build
    settings or signing variables, and a TMPDIR the test looks into."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("PM_SIGN_") and k not in ("PM_BUILD_ROOT", "PM_WINEPREFIX", "PM_BASE_WINEPREFIX")}
    env.update(extra, TMPDIR=RELEASE_TMPDIR)
    return env


def release(what, checkout_dir, args=(), **extra):
    """Runs release.sh; checks that it left nothing in its TMPDIR (where its
    private files, the password's among them, are kept)."""
    os.makedirs(RELEASE_TMPDIR, exist_ok=True)
    started = time.monotonic()
    done = run(["bash", "scripts/release.sh"] + list(args), cwd=checkout_dir, env=release_env(**extra),
               timeout=1800)
    text = done.stdout.decode("utf-8", "replace")
    left = sorted(os.listdir(RELEASE_TMPDIR))
    check(not left, "%s: nothing left in TMPDIR" % what, left)
    shutil.rmtree(RELEASE_TMPDIR)
    return done.returncode, text, time.monotonic() - started


def release_dirs(checkout_dir):
    """The folders in dist/ (a finished release is one of them)."""
    dist = os.path.join(checkout_dir, "dist")
    return sorted(os.listdir(dist)) if os.path.isdir(dist) else []


def dist_files(checkout_dir):
    dist = os.path.join(checkout_dir, "dist")
    return sorted(os.path.relpath(os.path.join(d, f), dist) for d, _, fs in os.walk(dist) for f in fs)


def sums_check(folder):
    """Whether `sha256sum -c SHA256SUMS` passes in a release folder (which a
    failed release does not have)."""
    return os.path.isdir(folder) and run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=folder).returncode == 0


def sums(folder, name="SHA256SUMS"):
    """{file: digest} of a sums file of a release."""
    path = os.path.join(folder, name)
    if not os.path.exists(path):
        return {}
    lines = harness.read(path).decode().splitlines()
    return {n.lstrip("*"): d for d, n in (line.split(None, 1) for line in lines)}


def version_file(folder):
    """The lines of a release's VERSION."""
    path = os.path.join(folder, "VERSION")
    return harness.read(path).decode().splitlines() if os.path.exists(path) else []


def pe_time_stamp(path):
    data = harness.read(path)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<I", data, pe + 8)[0]


def signature_table(path):
    """Where an Authenticode signature would be: the certificate table entry
    of the PE32+ header's data directories (offset, size)."""
    data = harness.read(path)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return struct.unpack_from("<II", data, pe + 24 + 112 + 4 * 8)


def strings_of(path):
    """The text in a program, 8-bit and UTF-16 (as Windows code keeps it)."""
    out = b""
    for encoding in ("S", "l"):
        out += run(["strings", "-a", "-e", encoding, path]).stdout
    return out.decode("utf-8", "replace")


def show_tail(text, lines=25):
    for line in text.rstrip("\n").splitlines()[-lines:]:
        print("      | " + line)


def make_certificate(folder, name, password):
    """A self-signed code-signing certificate, and the PKCS#12 file of it
    with its key, locked with `password` (passed to openssl in a file)."""
    os.makedirs(folder, exist_ok=True)
    key, cert, p12 = (os.path.join(folder, name + ext) for ext in (".key", ".pem", ".p12"))
    pw_file = os.path.join(folder, name + ".password")
    with open(os.open(pw_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(password)
    for args in (["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                  "-subj", "/CN=Release test " + name, "-addext", "extendedKeyUsage=codeSigning",
                  "-addext", "keyUsage=critical,digitalSignature"],
                 ["pkcs12", "-export", "-inkey", key, "-in", cert, "-out", p12, "-passout", "file:" + pw_file]):
        done = run(["openssl"] + args)
        if done.returncode != 0:
            raise RuntimeError("openssl %s: %s" % (args[0], done.stdout.decode("utf-8", "replace")))
    os.remove(pw_file)
    return cert, p12


def verification(exe, ca, tsa_ca):
    """(signature verified, time stamp verified): osslsigncode's exit code
    alone does not tell a time stamp it could not verify."""
    done = run(["osslsigncode", "verify", "-in", exe, "-CAfile", ca, "-TSA-CAfile", tsa_ca])
    text = done.stdout.decode("utf-8", "replace")
    return (done.returncode == 0 and "\nSignature verification: ok" in text,
            "\nTimestamp Server Signature verification: ok" in text)


def remove_signature(exe, out):
    done = run(["osslsigncode", "remove-signature", "-in", exe, "-out", out])
    return done.returncode == 0 and os.path.exists(out)


def main():
    stage_started = time.monotonic()
    commit = working_tree_commit()
    print("=== sources: %s%s" % (commit, "" if commit == git("rev-parse", "HEAD") else " (the working tree)"))
    # Two folders, different depths and lengths of path.
    first = os.path.join(SCRATCH, "a")
    second = os.path.join(SCRATCH, "second checkout with a longer path", "and one more level", "src")
    checkout(commit, first)
    checkout(commit, second)
    # The first checkout's changes are no input of the build: it is marked
    # dirty, and makes the same programs. The ignored header at its root,
    # which is on the include path, would stop the build were it compiled.
    with open(os.path.join(first, "README.md"), "a") as f:
        f.write("\nA local note.\n")
    with open(os.path.join(first, "notes.txt"), "w") as f:
        f.write("A new file, not ignored.\n")
    with open(os.path.join(first, "zlib.h"), "w") as f:
        f.write('#error "an ignored file of the checkout was compiled"\n')
    with open(os.path.join(first, ".git", "info", "exclude"), "a") as f:
        f.write("/zlib.h\n")

    # ---- the unsigned release ----
    print("=== release of %s (no --sign)" % first)
    rc, out_a, secs_a = release("the unsigned release", first, TZ="UTC")
    print("   built in %.0f s" % secs_a)
    if not check(rc == 0, "release.sh exits 0", "exit code %d" % rc):
        show_tail(out_a)
    dirs = release_dirs(first)
    version_a = dirs[0] if len(dirs) == 1 else None
    check(version_a is not None and version_a.endswith("-dirty"),
          "dist/ holds one release, its version marked dirty", dirs)
    rel_a = os.path.join(first, "dist", version_a or "?")
    check(dist_files(first) == sorted(os.path.join(version_a or "?", f)
                                      for f in PROGRAMS + ["VERSION", "SHA256SUMS"]),
          "the release is pmguard.exe, updater.exe, VERSION and SHA256SUMS", dist_files(first))
    sums_ok = sums_check(rel_a)
    hashes_a = sums(rel_a)
    check(sums_ok and sorted(hashes_a) == sorted(PROGRAMS + ["VERSION"]),
          "SHA256SUMS matches the programs and VERSION", sorted(hashes_a))
    check(rel_a in out_a and all(h in out_a for h in hashes_a.values()) and hashes_a,
          "the output names the release folder and the hashes")
    check(version_file(rel_a) == ["version: %s" % version_a, "commit: " + commit,
                                  "working tree: dirty, built with these changes that are not committed:",
                                  "  M\tREADME.md", "  A\tnotes.txt"],
          "VERSION names the version and the commit, and lists the changed and the new file",
          version_file(rel_a))
    for exe in PROGRAMS:
        path = os.path.join(rel_a, exe)
        if not os.path.exists(path):
            check(False, "%s was built" % exe)
            continue
        check(pe_time_stamp(path) == 0, "%s: no link time in its PE header" % exe, hex(pe_time_stamp(path)))
        check(signature_table(path) == (0, 0), "%s: not signed" % exe, signature_table(path))
        text = strings_of(path)
        leftovers = sorted({line for line in text.splitlines() if SCRATCH in line})
        check(not leftovers, "%s: no path of the checkout or its build folder in it" % exe, leftovers[:5])

    print("=== the same version again")
    before = {f: harness.read(os.path.join(first, "dist", f)) for f in dist_files(first)}
    rc, out, _ = release("the same version again", first)
    if not check(rc != 0 and "exists already" in out and "rm -rf dist/%s" % version_a in out,
                 "refused, saying how to replace the release on purpose", "exit code %d" % rc):
        show_tail(out)
    check({f: harness.read(os.path.join(first, "dist", f)) for f in dist_files(first)} == before,
          "the release in dist/ is left as it was")

    # ---- a certificate, and the refused ones ----
    password = "pw-" + os.urandom(12).hex()
    wrong_password = "wrong-" + os.urandom(12).hex()
    certs = os.path.join(SCRATCH, "certs")
    cert, p12 = make_certificate(certs, "signer", password)
    other_cert, _ = make_certificate(certs, "stranger", "stranger-" + os.urandom(8).hex())
    sign_env = dict(PM_SIGN_PKCS12=p12, PM_SIGN_PASSWORD=password, PM_SIGN_CA_FILE=cert)
    # The certificate exported without its key, a common slip.
    keyless = os.path.join(certs, "keyless.p12")
    keyless_password = os.path.join(certs, "keyless.password")
    with open(os.open(keyless_password, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        f.write(password)
    run(["openssl", "pkcs12", "-export", "-nokeys", "-in", cert, "-out", keyless,
         "-passout", "file:" + keyless_password])
    os.remove(keyless_password)
    # Traced (as `bash -x` does), the script must still not show the password.
    traced = dict(SHELLOPTS="xtrace")
    refusals = [
        ("a wrong password", dict(sign_env, PM_SIGN_PASSWORD=wrong_password, **traced), "wrong password"),
        ("a missing certificate file", dict(sign_env, PM_SIGN_PKCS12=os.path.join(certs, "missing.p12")),
         "no readable file"),
        ("no password given", {k: v for k, v in sign_env.items() if k != "PM_SIGN_PASSWORD"}, "PM_SIGN_PASSWORD"),
        ("a certificate without its key", dict(sign_env, PM_SIGN_PKCS12=keyless), "no private key"),
    ]
    for what, env, message in refusals:
        print("=== --sign with %s" % what)
        rc, out, _ = release(what, second, ["--sign"], **env)
        clear = rc != 0 and "error" in out and message in out
        if not check(clear, "%s: exit code %d and an error naming the cause" % (what, rc)):
            show_tail(out)
        check(dist_files(second) == [], "%s: nothing in dist/" % what, dist_files(second))
        check(password not in out and wrong_password not in out, "%s: no password in the output" % what)

    # ---- the signed release, in the other folder, later, another time zone,
    # traced, with a compiler environment that would break the build ----
    print("=== release of %s (--sign, time-stamped)" % second)
    poison = os.path.join(SCRATCH, "compiler environment")
    os.makedirs(poison)
    with open(os.path.join(poison, "zlib.h"), "w") as f:
        f.write('#error "an include path of the environment reached the compiler"\n')
    compiler_env = {name: poison for name in ("CPATH", "C_INCLUDE_PATH", "CPLUS_INCLUDE_PATH", "LIBRARY_PATH")}
    compiler_env.update({name: "--a-flag-of-the-environment" for name in ("CFLAGS", "CXXFLAGS", "LDFLAGS")})
    with TimeStampServer(os.path.join(SCRATCH, "tsa")) as tsa:
        rc, out_b, secs_b = release("the signed release", second, ["--sign"], TZ="Pacific/Auckland",
                                    PM_SIGN_TIMESTAMP_URL=tsa.url, PM_SIGN_TSA_CA_FILE=tsa.cert,
                                    **sign_env, **traced, **compiler_env)
    check(tsa.replies == 2, "the time-stamping server stamped both programs", tsa.replies)
    print("   built and signed in %.0f s" % secs_b)
    if not check(rc == 0, "release.sh --sign exits 0", "exit code %d" % rc):
        show_tail(out_b)
    dirs = release_dirs(second)
    version_b = dirs[0] if len(dirs) == 1 else "?"
    check(version_a is not None and version_b == version_a[:-len("-dirty")],
          "the clean checkout's version is the other one's without -dirty", (version_a, version_b))
    rel_b = os.path.join(second, "dist", version_b)
    check(dist_files(second) == sorted(os.path.join(version_b, f)
                                       for f in PROGRAMS + ["VERSION", "SHA256SUMS", "SHA256SUMS.unsigned"]),
          "the signed release is the two programs, VERSION, SHA256SUMS and SHA256SUMS.unsigned", dist_files(second))
    check(sums_check(rel_b)
          and sorted(sums(rel_b)) == sorted(PROGRAMS + ["VERSION"]),
          "SHA256SUMS matches the signed programs and VERSION", sorted(sums(rel_b)))
    check(version_file(rel_b) == ["version: " + version_b, "commit: " + commit, "working tree: clean"],
          "VERSION names the version and the commit, the working tree clean", version_file(rel_b))
    # The whole scratch folder: the certificates' folder keeps no password file either.
    leaked = run(["grep", "-rlF", "--", password, SCRATCH]).stdout.decode("utf-8", "replace").split()
    check(password not in out_b and not leaked, "the password is neither in the output nor in any file of the "
          "scratch folder (checkouts, build folders, dist/, TMPDIR)", leaked)

    # ---- the same bytes ----
    print("=== the two builds")
    unsigned_b = sums(rel_b, "SHA256SUMS.unsigned")
    check(sums_ok and {exe: unsigned_b.get(exe) for exe in PROGRAMS} == {exe: hashes_a[exe] for exe in PROGRAMS}
          and unsigned_b.get("VERSION") == sums(rel_b).get("VERSION"),
          "SHA256SUMS.unsigned of the signed release holds the unsigned release's programs, and its VERSION",
          unsigned_b)
    removed_dir = os.path.join(SCRATCH, "signature removed")
    os.makedirs(removed_dir)
    for exe in PROGRAMS:
        signed, plain = os.path.join(rel_b, exe), os.path.join(rel_a, exe)
        if not (os.path.exists(signed) and os.path.exists(plain)):
            check(False, "%s: both releases hold it" % exe)
            continue
        print("   %s: %d bytes unsigned, %d signed; sha256 %s" % (exe, os.path.getsize(plain), os.path.getsize(signed),
                                                                  hashes_a.get(exe, "?")))
        check(verification(signed, cert, tsa.cert) == (True, True),
              "%s: its signature and time stamp verify against their certificates" % exe,
              verification(signed, cert, tsa.cert))
        check(verification(signed, other_cert, tsa.cert)[0] is False,
              "%s: the signature does not verify against another certificate" % exe)
        removed = os.path.join(removed_dir, exe)
        check(remove_signature(signed, removed) and harness.read(removed) == harness.read(plain),
              "%s: without its signature it is the first build, byte for byte" % exe)

    # ---- the signed programs under Wine ----
    print("=== the signed programs under Wine")
    harness.ensure_prefix()
    helps = {}
    for label, folder in (("signed", rel_b), ("unsigned", rel_a)):
        done = harness.run_exe(os.path.join(folder, "pmguard.exe"), ["-h"], timeout=120)
        helps[label] = (done.returncode, done.stdout)
    code, text = helps["signed"]
    check(code == 0 and "pmguard.exe -console" in text.decode("utf-8", "replace") and helps["signed"] == helps["unsigned"],
          "signed pmguard.exe -h prints the help, as the unsigned one does, and exits 0",
          (code, text[:200]))
    check(updater_window_shows(os.path.join(rel_b, "updater.exe")), "the signed updater shows its window")

    print("   stage time %.0f s (builds %.0f s and %.0f s)" % (time.monotonic() - stage_started, secs_a, secs_b))
    return checks.summary()


def updater_window_shows(exe):
    """Starts the updater on an empty application folder under Xvfb and
    looks for its window (Japanese title) among the display's windows."""
    app = os.path.join(SCRATCH, "app folder")
    os.makedirs(app, exist_ok=True)
    title = "アップデート"
    with harness.Xvfb() as display:
        proc = harness.start_exe(exe, ["--update", harness.to_win_path(app)], env={"LC_ALL": "ja_JP.UTF-8"},
                                 display=display)
        try:
            seen = harness.poll(lambda: title in window_names(display) or proc.poll() is not None, 120, 0.2)
            shown = bool(seen) and title in window_names(display)
            if not shown:
                print("   windows seen: %r, exit code %r" % (window_names(display), proc.poll()))
            return shown
        finally:
            harness.kill_group(proc)


def window_names(display):
    done = run(["xwininfo", "-root", "-tree", "-display", display], timeout=30)
    return re.findall(r'^\s+0x[0-9a-f]+ "([^"]*)"', done.stdout.decode("utf-8", "replace"), re.M)


if __name__ == "__main__":
    sys.exit(main())
