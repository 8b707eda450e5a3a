#!/usr/bin/env bash
# Installs the Debian packages Halvern needs to build, run and test, when any is missing.
# Arguments name further packages a script needs (scripts/package.sh passes its own).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev libqt6svg6
  libgtest-dev libgmock-dev libbenchmark-dev
  libspice-client-glib-2.0-dev libspice-protocol-dev libssl-dev libxcb1-dev libfontconfig-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  virt-viewer
  qemu-system-x86 qemu-utils ovmf
  grub-efi-amd64-bin grub-common xorriso mtools fdisk dosfstools
  xvfb xauth
  qt6-wayland qt6-wayland-dev qt6-wayland-dev-tools qt6-base-private-dev wayland-protocols
  libwayland-dev weston
  clang clang-format libclang-rt-14-dev
  librsvg2-bin desktop-file-utils appstream man-db
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
