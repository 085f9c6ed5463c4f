#!/usr/bin/env bash
# Installs, idempotently, every Debian package that building and testing Tunvexor needs.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config clang-16 libclang-rt-16-dev
  libasio-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libbrotli-dev libnftables-dev
  openssl  # configure makes the development VPN authority and TLS key with it
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # real peers used by the tests
  openvpn nftables iproute2 util-linux dnsmasq unbound dnsutils dnsperf python3
)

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
