#!/usr/bin/env bash
# Installs everything the build needs (only what is missing), then builds and installs
# the Python module. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(g++ libtbb-dev libthrust-dev libcub-dev libspdlog-dev libfmt-dev libtet1.5-dev libgtest-dev)
missing=()
for package in "${apt_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installing Debian packages: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python3 -m pip install -q --disable-pip-version-check -r requirements-dev.txt
# --deps-only: the build's requirements, without installing the package itself.
if [ "${1:-}" != "--deps-only" ]; then
  python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
fi
