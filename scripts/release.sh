#!/usr/bin/env bash
# Builds the two Windows programs for a release into dist/<version>/, with a
# file VERSION and their SHA-256 sums, and prints where they are and their
# hashes.
#
# The sources built are an export of the commit with the working tree's
# changes (files changed, deleted, or new and not ignored by git), taken into
# a folder of their own: nothing else of the checkout reaches the compiler.
# <version> is `git describe --tags --always --abbrev=12` (the latest tag, or
# the commit when there is none), with "-dirty" when those sources differ
# from the commit, and any character outside [A-Za-z0-9._+-] made "_".
# VERSION names the version and the commit, says whether the sources were
# the commit's ("working tree: clean") and lists every file that differed;
# SHA256SUMS covers it too.
#
#   scripts/release.sh            pmguard.exe, updater.exe, VERSION, SHA256SUMS
#   scripts/release.sh --sign     the same, signed (Authenticode, SHA-256),
#                                 and SHA256SUMS.unsigned with the hashes of
#                                 the unsigned build
#
# A release is never replaced: when dist/<version> exists, the script stops
# before building. To replace it on purpose, remove that folder first.
#
# The same commit gives the same bytes in any folder, at any time, on any
# machine with the same Debian packages: the compiler cache is kept out (an
# object cached by another checkout could hide a difference), the build runs
# with an environment of its own (PATH, a fixed locale, time zone and date:
# no flags, include or library paths, or compiler settings of the caller's),
# and the sources and CMakeLists.txt keep paths and dates out of the
# programs.
#
# Signing takes its certificate from the environment, so that no secret is
# on a command line (where `ps` shows it) or in a log:
#   PM_SIGN_PKCS12         the PKCS#12 file: certificate, chain and private key
#   PM_SIGN_PASSWORD       its password (it reaches osslsigncode and openssl
#                          through a private temporary file only, and shell
#                          tracing is off while the script handles it)
#   PM_SIGN_TIMESTAMP_URL  optional: an RFC 3161 time-stamping server
#   PM_SIGN_CA_FILE        optional: the trusted roots (PEM) the signatures are
#                          verified against; default the system's
#   PM_SIGN_TSA_CA_FILE    optional: the roots of the time-stamping server
#
# Nothing is moved into dist/ before everything has succeeded: the release is
# put together in dist/.staging-* and renamed into place at the end, so a
# failure leaves no folder that looks like a release.
#
# The build folder is $PM_BUILD_ROOT/release (default build/release);
# PM_JOBS sets the build's jobs (default 2).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
}

fail() {
  echo "release: error: $*" >&2
  exit 1
}

sign=no
for arg in "$@"; do
  case $arg in
    --sign) sign=yes ;;
    -h | --help) usage; exit 0 ;;
    *) echo "release: unknown argument: $arg" >&2; usage >&2; exit 2 ;;
  esac
done

stage=
private=
cleanup() {
  [[ -n $stage ]] && rm -rf "$stage"
  [[ -n $private ]] && rm -rf "$private"
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Files of the script's own, removed on every way out: the password, and the
# index the sources are listed in.
private=$(umask 077 && mktemp -d)

# A dist/<version> that exists is left as it is.
refuse_existing() {
  [[ ! -e $root/dist/$version ]] ||
    fail "dist/$version exists already: a release is never replaced." \
      "To replace it on purpose, remove it first (rm -rf dist/$version) and run this again."
}

# ---- the sources and their version, before anything takes time ----
command -v git >/dev/null || fail "git is not installed"
git rev-parse --verify -q HEAD >/dev/null || fail "$root is not a git checkout with a commit"
commit=$(git rev-parse HEAD)
# The working tree as git sees it (tracked files as they are, new files that
# are not ignored), listed in an index of the script's own so that the
# developer's index stays as it is.
GIT_INDEX_FILE=$private/index git read-tree HEAD
GIT_INDEX_FILE=$private/index git add -A
tree=$(GIT_INDEX_FILE=$private/index git write-tree)
changes=$(git diff --no-ext-diff --no-renames --name-status HEAD "$tree")
version=$(git describe --tags --always --abbrev=12 HEAD)
[[ -z $changes ]] || version+=-dirty
# A tag such as "release/1.0" names one folder, not two.
version=${version//[^A-Za-z0-9._+-]/_}
refuse_existing

# Shell tracing (bash -x, SHELLOPTS=xtrace) prints each command with its
# words expanded: it is off while the password is read into its file, and
# the password has left the environment when tracing resumes.
store_password() {
  local tracing=no
  [[ $- != *x* ]] || tracing=yes
  { set +x; } 2>/dev/null
  # printf is a shell builtin: the password is on no process's command line.
  (umask 077 && printf '%s' "$PM_SIGN_PASSWORD" >"$1")
  # Gone from the environment, so the build never sees it.
  unset PM_SIGN_PASSWORD
  [[ $tracing == no ]] || set -x
}

# ---- the certificate, checked before the build: a wrong password or a
# missing file is reported at once, not after minutes of compiling ----
if [[ $sign == yes ]]; then
  for tool in osslsigncode openssl; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (bash scripts/deps.sh installs it)"
  done
  [[ -n ${PM_SIGN_PKCS12:-} ]] || fail "--sign needs PM_SIGN_PKCS12, the path of the PKCS#12 file"
  [[ -f $PM_SIGN_PKCS12 && -r $PM_SIGN_PKCS12 ]] ||
    fail "PM_SIGN_PKCS12: no readable file at $PM_SIGN_PKCS12"
  [[ -n ${PM_SIGN_PASSWORD+set} ]] ||
    fail "--sign needs PM_SIGN_PASSWORD, the password of the PKCS#12 file (empty if it has none)"
  pkcs12=$(realpath "$PM_SIGN_PKCS12")
  ca_file=${PM_SIGN_CA_FILE:-/etc/ssl/certs/ca-certificates.crt}
  [[ -f $ca_file ]] || fail "no file of trusted roots at $ca_file (set PM_SIGN_CA_FILE)"
  tsa_ca_file=${PM_SIGN_TSA_CA_FILE:-}
  [[ -z $tsa_ca_file || -f $tsa_ca_file ]] || fail "PM_SIGN_TSA_CA_FILE: no file at $tsa_ca_file"

  password=$private/password
  store_password "$password"

  # OpenSSL 3 reads older PKCS#12 files (RC2, as some Windows exports are)
  # only with its legacy provider.
  pkcs12_legacy=()
  if ! openssl pkcs12 -in "$pkcs12" -passin "file:$password" -noout 2>"$private/openssl.err"; then
    if openssl pkcs12 -legacy -in "$pkcs12" -passin "file:$password" -noout 2>/dev/null; then
      pkcs12_legacy=(-legacy)
    else
      sed 's/^/  /' "$private/openssl.err" | head -n 5 >&2
      fail "cannot open $pkcs12: wrong password (PM_SIGN_PASSWORD), or not a PKCS#12 file"
    fi
  fi
  openssl pkcs12 "${pkcs12_legacy[@]}" -in "$pkcs12" -passin "file:$password" -nocerts -nodes \
    2>/dev/null | grep -c 'PRIVATE KEY' >/dev/null || fail "$pkcs12 holds no private key"
  # The signing certificate's hash: verification accepts that certificate
  # only, not any other one the trusted roots vouch for.
  openssl pkcs12 "${pkcs12_legacy[@]}" -in "$pkcs12" -passin "file:$password" -clcerts -nokeys \
    -out "$private/leaf.pem" 2>/dev/null || true
  grep -q 'BEGIN CERTIFICATE' "$private/leaf.pem" 2>/dev/null || fail "$pkcs12 holds no certificate"
  leaf_hash=$(openssl x509 -in "$private/leaf.pem" -outform DER | sha256sum | cut -d' ' -f1)
fi

# ---- build ----
build=${PM_BUILD_ROOT:-$root/build}/release
sources=$build/src
echo "=== release $version: building in $build"
rm -rf "$build"
mkdir -p "$sources"
git archive --format=tar "$tree" | tar -x -C "$sources"
# The build's whole environment. Nothing else of the caller's reaches the
# compiler or the linker: no CFLAGS or LDFLAGS, no CPATH, CPLUS_INCLUDE_PATH,
# C_INCLUDE_PATH, LIBRARY_PATH, COMPILER_PATH or GCC_EXEC_PREFIX, no compiler
# cache. TMPDIR stays: it holds the compiler's temporary files only.
build_env=(env -i "PATH=$PATH" LC_ALL=C TZ=UTC
           # For any tool that writes a date: the commit's, never the clock's.
           "SOURCE_DATE_EPOCH=$(git log -1 --format=%ct HEAD)")
[[ -z ${TMPDIR:-} ]] || build_env+=("TMPDIR=$TMPDIR")
(
  cd "$sources"
  "${build_env[@]}" cmake --preset windows -B "$build/out" -DPM_LINE_TABLES_ONLY=OFF \
    >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }
  "${build_env[@]}" cmake --build "$build/out" -j"${PM_JOBS:-2}" --target pmguard updater
) || fail "the build failed"

programs=(pmguard.exe updater.exe)
# A path of this machine left in a program would make its bytes depend on
# where it was built.
for exe in "${programs[@]}"; do
  for encoding in S l; do
    if strings -a -e "$encoding" "$build/out/bin/$exe" | grep -F -e "$root/" -e "$build/" >&2; then
      fail "$exe holds a path of this checkout (above): its bytes would depend on the folder"
    fi
  done
done

mkdir -p dist
stage=$(mktemp -d "$root/dist/.staging-XXXXXX")
out=$stage/$version
mkdir "$out"
for exe in "${programs[@]}"; do
  cp "$build/out/bin/$exe" "$out/$exe"
done
# What the release is, in a file that travels with the programs.
{
  echo "version: $version"
  echo "commit: $commit"
  if [[ -z $changes ]]; then
    echo "working tree: clean"
  else
    echo "working tree: dirty, built with these changes that are not committed:"
    sed 's/^/  /' <<<"$changes"
  fi
} >"$out/VERSION"
files=("${programs[@]}" VERSION)
(cd "$out" && sha256sum "${files[@]}" >SHA256SUMS)

# ---- signing ----
if [[ $sign == yes ]]; then
  mv "$out/SHA256SUMS" "$out/SHA256SUMS.unsigned"
  mkdir "$stage/unsigned"
  timestamp=()
  if [[ -n ${PM_SIGN_TIMESTAMP_URL:-} ]]; then
    timestamp=(-ts "$PM_SIGN_TIMESTAMP_URL")
  fi
  tsa_ca=()
  [[ -n $tsa_ca_file ]] && tsa_ca=(-TSA-CAfile "$tsa_ca_file")
  for exe in "${programs[@]}"; do
    mv "$out/$exe" "$stage/unsigned/$exe"
    echo "=== signing $exe"
    # Bounded: a time-stamping server or a certificate revocation list that
    # does not answer must not hold the release for ever.
    if ! timeout 300 osslsigncode sign -pkcs12 "$pkcs12" -readpass "$password" -h sha256 "${timestamp[@]}" \
        -in "$stage/unsigned/$exe" -out "$out/$exe" >"$stage/sign.log" 2>&1; then
      cat "$stage/sign.log" >&2
      fail "signing $exe failed"
    fi
    if ! timeout 300 osslsigncode verify -in "$out/$exe" -CAfile "$ca_file" "${tsa_ca[@]}" \
        -require-leaf-hash "sha256:$leaf_hash" >"$stage/verify.log" 2>&1 ||
        ! grep -q '^Signature verification: ok' "$stage/verify.log"; then
      cat "$stage/verify.log" >&2
      fail "the signature of $exe does not verify against $ca_file (PM_SIGN_CA_FILE names the roots)"
    fi
    # osslsigncode reports a time stamp it cannot verify, but still
    # succeeds.
    if [[ -n ${PM_SIGN_TIMESTAMP_URL:-} ]] &&
        ! grep -q '^Timestamp Server Signature verification: ok' "$stage/verify.log"; then
      cat "$stage/verify.log" >&2
      fail "the time stamp of $exe does not verify (PM_SIGN_TSA_CA_FILE names the server's roots)"
    fi
    grep -E '^(Timestamp Server Signature verification|Signature verification):' "$stage/verify.log" |
      sed "s/^/  $exe: /" || true
    # What anyone checking the release does: without its signature the
    # program must be the unsigned build, byte for byte. (It is, since the
    # linker writes the PE checksum that signing rewrites, and ends the file
    # on a 512-byte boundary where the signature is appended.)
    osslsigncode remove-signature -in "$out/$exe" -out "$stage/removed.exe" >/dev/null 2>&1 ||
      fail "cannot remove the signature of $exe again"
    cmp -s "$stage/removed.exe" "$stage/unsigned/$exe" ||
      fail "$exe without its signature is not the unsigned build"
    rm -f "$stage/removed.exe"
  done
  (cd "$out" && sha256sum "${files[@]}" >SHA256SUMS)
fi

# ---- into place ----
final=$root/dist/$version
refuse_existing
mv -T "$out" "$final"

echo "=== release $version: $final"
for sums in VERSION SHA256SUMS SHA256SUMS.unsigned; do
  if [[ -f $final/$sums ]]; then
    echo "$sums:"
    sed 's/^/  /' "$final/$sums"
  fi
done
