#!/usr/bin/env bash
# Builds a small Linux guest that runs QEMU's guest agent, for the tests of what the host asks
# of it, from Debian packages (downloaded with apt-get download and unpacked, never installed
# on the host): OUTDIR/vmlinuz and OUTDIR/initrd.gz, which TestGuests.cpp boots from an ISO.
# The guest loads the virtio console, names the agent's port the way udev would and runs
# qemu-ga on it, with a freeze hook that appends "freeze" and "thaw" to /run/freeze.log (read
# through the agent's guest-file commands). Its clock starts from the RTC, as any guest's.
# Does nothing when the files exist and were made by this version of the script; one build at
# a time per OUTDIR.
set -euo pipefail
out="$1"
version="$(sha256sum < "${BASH_SOURCE[0]}")"
mkdir -p "$out"
exec 9>"$out/.lock"
flock 9
[ -s "$out/vmlinuz" ] && [ -s "$out/initrd.gz" ] &&
  [ "$(cat "$out/made-by" 2>/dev/null)" = "$version" ] && exit 0
rm -f "$out/vmlinuz" "$out/initrd.gz" "$out/made-by"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

kernel_package="$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')"
mkdir debs
(cd debs && apt-get download -q "$kernel_package" qemu-guest-agent busybox-static >/dev/null 2>&1) ||
  { echo "apt-get download failed" >&2; exit 3; }
for deb in debs/*.deb; do dpkg-deb -x "$deb" unpacked; done
modules="$(echo unpacked/lib/modules/*/kernel)"

mkdir -p initrd/{bin,sbin,usr/sbin,lib/modules,proc,sys,dev,run,tmp,etc}
cp unpacked/bin/busybox initrd/bin/
cp unpacked/usr/sbin/qemu-ga initrd/usr/sbin/
# In load order: each after the ones it needs.
for module in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci; do
  cp "$modules/drivers/virtio/$module.ko" initrd/lib/modules/
done
cp "$modules/drivers/char/virtio_console.ko" initrd/lib/modules/
ldd initrd/usr/sbin/qemu-ga |
  awk '/=> \// {print $3} /^\t\/lib/ {print $1}' | sort -u | while read -r library; do
    mkdir -p "initrd$(dirname "$library")"
    cp -L "$library" "initrd$library"
  done

cat > initrd/etc/freeze-hook <<'HOOK'
#!/bin/busybox sh
echo "$1" >> /run/freeze.log
HOOK
chmod +x initrd/etc/freeze-hook

cat > initrd/init <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/sbin
# The agent writes the guest's clock to the RTC through this very path.
ln -s /bin/busybox /sbin/hwclock
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
hwclock -s -u
for module in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci \
              virtio_console; do
  insmod /lib/modules/$module.ko
done
# No udev here: name the agent's port the way udev would, once the driver has found it.
mkdir -p /dev/virtio-ports
port=/dev/virtio-ports/org.qemu.guest_agent.0
while [ ! -e $port ]; do
  for entry in /sys/class/virtio-ports/*; do
    [ "$(cat $entry/name 2>/dev/null)" = org.qemu.guest_agent.0 ] &&
      ln -sf /dev/$(basename $entry) $port
  done
  [ -e $port ] || sleep 1
done
while true; do
  qemu-ga -m virtio-serial -p $port -t /run -f /run/qemu-ga.pid -F/etc/freeze-hook
  sleep 1
done
INIT
chmod +x initrd/init
(cd initrd && find . | ../initrd/bin/busybox cpio -o -H newc 2>/dev/null | gzip -1) > "$out/initrd.gz.part"
cp unpacked/boot/vmlinuz-* "$out/vmlinuz.part"
mv "$out/initrd.gz.part" "$out/initrd.gz"
mv "$out/vmlinuz.part" "$out/vmlinuz"
echo "$version" > "$out/made-by"
