#!/usr/bin/env bash
# Installs, idempotently, every Debian package that building and testing Tunvexor needs.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config clang-16 libclang-rt-16-dev
  libasio-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libbrotli-dev libnftables-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # real peers used by the tests
  openvpn nftables iproute2 util-linux dnsmasq unbound dnsutils dnsperf openssl python3
  # the real window under a virtual display, driven by WebKit's WebDriver
  xvfb xauth webkit2gtk-driver x11-utils xdotool dbus openbox
)
# The front-end's build needs Node.js 20 or later with npm; a machine that has them keeps its own
# (Debian 12's own nodejs is 18, too old for the front-end's tools).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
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
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
