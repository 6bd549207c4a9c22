#!/usr/bin/env bash
# Runs the Secret Service tests of the given test binary on a private D-Bus session bus with its own
# gnome-keyring-daemon, unlocked, whose keyrings live in a temporary home (the user's own keyring is never
# touched). Exits 77 (skipped) with a message only when the daemon cannot be started.
set -euo pipefail
bin="$1"

for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps.sh installs it)"
    exit 77
  fi
done

if [ -z "${BREV_IN_TEST_SESSION:-}" ]; then
  export BREV_IN_TEST_SESSION=1
  exec dbus-run-session -- bash "$0" "$@"
fi

tmp=$(mktemp -d)
GNOME_KEYRING_PID=
cleanup() {
  if [ -n "$GNOME_KEYRING_PID" ]; then kill "$GNOME_KEYRING_PID" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/.local/share" XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY

# --unlock reads the new login keyring's password from stdin and makes it the default collection.
if ! printf 'test-password' | gnome-keyring-daemon --daemonize --unlock --components=secrets >"$tmp/daemon.env" \
    2>"$tmp/daemon.err"; then
  echo "SKIP: gnome-keyring-daemon could not start:"; cat "$tmp/daemon.err"
  exit 77
fi
GNOME_KEYRING_PID=$(sed -n 's/^GNOME_KEYRING_PID=//p' "$tmp/daemon.env")

# GIO leaks a few bytes of its own while libsecret builds items (in g_async_initable_new_valist_async);
# the leak checker of sanitizer builds is told about that one, and unwinds through GLib to recognise it.
printf 'leak:g_async_initable_new_valist_async\n' >"$tmp/lsan.supp"
export LSAN_OPTIONS="suppressions=$tmp/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export ASAN_OPTIONS="fast_unwind_on_malloc=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

export BREV_SECRET_SERVICE=1
rc=0
"$bin" --gtest_filter='SecretService.*' || rc=$?
exit "$rc"
