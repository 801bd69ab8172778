#!/usr/bin/env bash
# Starts a desktop program (the launcher) so that it leaves no process of its own behind:
#   launch-in-session.sh PROGRAM [ARGS...]
# In a desktop session (DBUS_SESSION_BUS_ADDRESS set) the program runs as it is, on that session's
# bus. Without one (a shell over SSH, a bare X server), GLib would start a session bus of its own
# through `dbus-launch --autolaunch`, and GTK the accessibility bus and registry on it, all of
# which outlive the program. There the program runs under dbus-run-session instead: a private
# session bus that ends when the program ends, and with it the accessibility bus started on it.
set -euo pipefail
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  exec dbus-run-session -- "$@"
fi
exec "$@"
