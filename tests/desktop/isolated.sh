#!/bin/sh
# Runs one test of the running application in a session of its own: a runtime folder of its own
# (the accessibility bus and the keyring put their sockets there, which tests run side by side
# would otherwise share under the home folder), a session bus of its own, and whatever it leaves
# behind ended with it. Without that a test that crashes leaves its X server and browser holding
# ctest's output open, and ctest reports a timeout 25 minutes later instead of the crash.
set -u
runtime=$(mktemp -d "${TMPDIR:-/tmp}/kvt-run.XXXXXX") || exit 1
# A background job of a shell without job control is not a group leader, so setsid makes it
# the leader of a new session in place: its pid is the session's id.
XDG_RUNTIME_DIR=$runtime setsid dbus-run-session -- "$@" &
pid=$!
trap 'kill -TERM $pid 2>/dev/null' TERM INT
wait $pid
rc=$?
pkill -KILL -s $pid 2>/dev/null
rm -rf "$runtime"
exit $rc
