#!/usr/bin/env bash
# Installs, idempotently, the Debian packages Tunvexor needs. Without arguments: what building
# and running it needs. --headless adds an X server and a tray host for a machine without a
# display; --tests adds what the tests, fuzzing and benchmarks need (and --headless's packages).
set -euo pipefail

build=(
  g++ cmake ninja-build pkg-config
  libasio-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libbrotli-dev libnftnl-dev libmnl-dev libsystemd-dev
  openssl  # configure makes the development VPN authority and TLS key with it
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libdbusmenu-glib-dev  # the StatusNotifierItem tray's menu over com.canonical.dbusmenu
  # the release preset builds the benchmarks too
  libbenchmark-dev
  # what the service drives at run time
  openvpn nftables iproute2
)
headless=(xvfb xauth trayer imagemagick)  # imagemagick: the screen capture tools/run.sh names
tests=(
  clang-16 libclang-rt-16-dev
  googletest libgtest-dev libgmock-dev
  util-linux dnsmasq unbound dnsutils dnsperf python3
  stress-ng  # tools/stress_test.sh: the suite under load
  webkit2gtk-driver xdotool x11-utils dbus dbus-x11  # dbus: also the private bus of the system-resolver tests
  # a window manager, so the window tests see decorations, iconifying and allowed actions for real
  openbox
  linux-perf valgrind  # the profiles behind the benchmarks' figures
  xfce4-panel  # a real StatusNotifierItem host (its systray plugin) for the tray tests
  weston  # a headless Wayland compositor for the window and tray under Wayland
  lintian  # the package test judges the .deb as Debian does
)
wanted=("${build[@]}")
for arg in "$@"; do
  case "$arg" in
    --headless) wanted+=("${headless[@]}") ;;
    --tests) wanted+=("${headless[@]}" "${tests[@]}") ;;
    *) echo "setup: unknown argument $arg (use --headless or --tests)" >&2; exit 2 ;;
  esac
done
# The front-end's build needs Node.js and npm; a newer Node.js already installed is kept.
command -v node >/dev/null || wanted+=(nodejs)
command -v npm >/dev/null || wanted+=(npm)

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  # shellcheck source=tools/apt.sh
  source "$(dirname "$0")/apt.sh"
  apt_get update -qq
  DEBIAN_FRONTEND=noninteractive apt_get install -y -qq --no-install-recommends "${missing[@]}"

  # Debian enables and starts dnsmasq and unbound as system resolvers on install; the tests run
  # their own copies, so the system services are switched off again at once.
  for service in dnsmasq unbound; do
    [[ " ${missing[*]} " == *" $service "* ]] || continue
    if [[ -d /run/systemd/system ]]; then
      systemctl disable --now "$service.service" >/dev/null 2>&1 || true
    elif [[ -x /etc/init.d/$service ]]; then
      update-rc.d "$service" disable >/dev/null 2>&1 || true
      if "/etc/init.d/$service" status >/dev/null 2>&1; then "/etc/init.d/$service" stop >/dev/null 2>&1 || true; fi
    fi
    echo "setup: $service is installed for the tests only; its system service is disabled"
  done
fi

# The front-end's tools (Vite 7) need Node.js 20 or later; Debian 12's own nodejs is 18.
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if ((node_major < 20)); then
  echo "setup: the front-end's build needs Node.js 20 or later, this machine has $(node --version 2>/dev/null || echo none)" >&2
  exit 1
fi
