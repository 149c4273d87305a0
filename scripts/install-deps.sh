#!/usr/bin/env bash
# Installs what the build and the tests need; idempotent and quick when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libfmt-dev libssl-dev libcurl4-openssl-dev libpcre2-dev libicu-dev
  libfftw3-dev libspeexdsp-dev libasio-dev libarchive-dev libcpp-httplib-dev
  espeak-ng
  libpulse-dev pulseaudio pulseaudio-utils
  libglib2.0-bin gsettings-desktop-schemas
  libgtest-dev libgmock-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
