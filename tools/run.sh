#!/usr/bin/env bash
# Runs the whole product from this tree: installs what is missing, builds the release executable,
# starts the service in the background unless one runs, then opens the application window. With
# no display it starts a virtual one (Xvfb) with a tray host and says so.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "run: $*"; }
fail() { echo "run: $*" >&2; exit 1; }

socket=/run/tunvexor/TunvexorService
exe=build/release/tunvexor
has_display() { [[ -n ${DISPLAY:-} || -n ${WAYLAND_DISPLAY:-} ]]; }
service_listening() { ss -xlnH 2>/dev/null | awk '{print $5}' | grep -qx "$socket"; }

if has_display; then
  tools/setup.sh
else
  tools/setup.sh --headless
fi

say "building the release executable (build/release)"
cmake --preset release >/dev/null
cmake --build --preset release --target tunvexor

if service_listening; then
  say "the service already listens on $socket"
else
  [[ $(id -u) -eq 0 ]] || fail "the service is not running and starting it needs root: run this as root"
  console_log=build/release/service-console.log
  service_log=${ProgramData:-/var/lib}/Tunvexor/service.log
  setsid "$exe" --service </dev/null >"$console_log" 2>&1 &
  service_pid=$!
  for _ in $(seq 50); do
    service_listening && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! service_listening; then
    kill "$service_pid" 2>/dev/null || true
    cat "$console_log" >&2
    fail "the service did not come up; its log: $service_log"
  fi
  say "service started in the background (pid $service_pid) on $socket"
  say "  its log: $service_log (console output: $console_log)"
  say "  stop it with: kill $service_pid"
fi

helpers=()
if ! has_display; then
  exec {displayfd}< <(exec Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null)
  helpers+=($!)
  read -r -t 10 -u "$displayfd" number || fail "Xvfb did not start"
  export DISPLAY=":$number"
  trayer --edge top --align right --widthtype request --height 32 >/dev/null 2>&1 &
  helpers+=($!)
  say "no display: started a virtual one, Xvfb on $DISPLAY, with the tray host trayer"
  say "  capture its screen with ImageMagick: import -display $DISPLAY -window root screen.png"
fi
trap '((${#helpers[@]})) && kill "${helpers[@]}" 2>/dev/null' EXIT

say "opening the application window ($exe); the service keeps running when it ends"
status=0
"$exe" || status=$?
say "the application ended with exit code $status"
exit "$status"
