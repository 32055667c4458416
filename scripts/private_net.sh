#!/bin/sh
# Runs a command in a network namespace of its own, where only loopback is
# up: the fixed ports the programs insist on (6887 for the application,
# 5037 for adb) are free there for certain, and nothing the tests start can
# be reached from outside. Needs root (the tests run as root) or user
# namespaces; without either it fails rather than run the tests exposed.
#
#   scripts/private_net.sh COMMAND [ARGS...]
set -eu
if [ "${PM_PRIVATE_NET:-}" = 1 ]; then
  exec "$@"
fi
inner='ip link set lo up && PM_PRIVATE_NET=1 exec "$@"'
if unshare -n true 2>/dev/null; then
  exec unshare -n -- sh -c "$inner" sh "$@"
fi
if unshare -r -n true 2>/dev/null; then
  exec unshare -r -n -- sh -c "$inner" sh "$@"
fi
echo "private_net.sh: cannot create a network namespace (run as root)" >&2
exit 1
