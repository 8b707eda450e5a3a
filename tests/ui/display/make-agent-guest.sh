#!/usr/bin/env bash
# Builds a small Linux guest with the SPICE agent for the display tests, from Debian packages
# (downloaded with apt-get download and unpacked, never installed on the host) and the host's
# own Xvfb: OUTDIR/agent.iso, an EFI-bootable ISO whose GRUB boots the kernel and initrd (also
# left in OUTDIR as vmlinuz and initrd.gz). The guest starts Xvfb, spice-vdagentd and
# spice-vdagent, puts "copied in the guest" on its clipboard and reports on its serial port:
# "GUEST-READY", every change of its clipboard as "GUEST-CLIPBOARD:<text>", every change of the
# display mode its virtio GPU prefers (what QEMU makes of the client's display size) as
# "GUEST-MODE:<width>x<height>", and the agents' debug output. A clipboard text "echo:<text>"
# is answered by copying "echoed:<text>" in the guest. Does nothing when the files exist and
# were made by this version of the script.
set -euo pipefail
out="$1"
version="$(sha256sum < "${BASH_SOURCE[0]}")"
[ -s "$out/agent.iso" ] && [ "$(cat "$out/made-by" 2>/dev/null)" = "$version" ] && exit 0
rm -f "$out/vmlinuz" "$out/initrd.gz" "$out/agent.iso" "$out/made-by"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

kernel_package="$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')"
mkdir debs
(cd debs && apt-get download -q "$kernel_package" spice-vdagent busybox-static xclip >/dev/null 2>&1) ||
  { echo "apt-get download failed" >&2; exit 3; }
for deb in debs/*.deb; do dpkg-deb -x "$deb" unpacked; done
modules="$(echo unpacked/lib/modules/*/kernel)"

mkdir -p initrd/{bin,usr/bin,lib/modules,proc,sys,dev,run,tmp,root,var/lib/xkb,usr/share/X11}
cp unpacked/bin/busybox initrd/bin/
cp unpacked/usr/bin/spice-vdagent unpacked/usr/bin/xclip unpacked/usr/sbin/spice-vdagentd \
   /usr/bin/Xvfb /usr/bin/xkbcomp initrd/usr/bin/
# In load order: each after the ones it needs.
for module in virtio/virtio_ring virtio/virtio virtio/virtio_pci_modern_dev \
              virtio/virtio_pci_legacy_dev virtio/virtio_pci char/virtio_console gpu/drm/drm \
              gpu/drm/drm_kms_helper gpu/drm/drm_shmem_helper virtio/virtio_dma_buf \
              gpu/drm/virtio/virtio-gpu; do
  cp "$modules/drivers/$module.ko" initrd/lib/modules/
done
for binary in initrd/usr/bin/*; do ldd "$binary"; done |
  awk '/=> \// {print $3} /^\t\/lib/ {print $1}' | sort -u | while read -r library; do
    mkdir -p "initrd$(dirname "$library")"
    cp -L "$library" "initrd$library"
  done
cp -r /usr/share/X11/xkb initrd/usr/share/X11/

cat > initrd/init <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /var/lib/xkb
for module in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci \
              virtio_console drm drm_kms_helper drm_shmem_helper virtio_dma_buf virtio-gpu; do
  insmod /lib/modules/$module.ko
done
say() { echo "$*" > /dev/ttyS0; }
# No udev here: name the agent's port the way udev would.
mkdir -p /dev/virtio-ports
for port in /sys/class/virtio-ports/*; do
  [ "$(cat $port/name 2>/dev/null)" = com.redhat.spice.0 ] &&
    ln -s /dev/$(basename $port) /dev/virtio-ports/com.redhat.spice.0
done
Xvfb :0 -screen 0 1024x768x24 -nolisten tcp -fp built-ins > /dev/ttyS0 2>&1 &
sleep 3
export DISPLAY=:0 HOME=/root XDG_RUNTIME_DIR=/run
mkdir -p /run/spice-vdagentd
spice-vdagentd -x -X -d -f -u /dev/null > /dev/ttyS0 2>&1 &
sleep 1
spice-vdagent -x -d > /dev/ttyS0 2>&1 &
sleep 3
say "GUEST-READY"
echo -n "copied in the guest" | xclip -selection clipboard
last=""
lastMode=""
while true; do
  now=$(xclip -o -selection clipboard 2>/dev/null)
  if [ "$now" != "$last" ]; then
    say "GUEST-CLIPBOARD:$now"
    last="$now"
    case "$now" in echo:*) echo -n "echoed:${now#echo:}" | xclip -selection clipboard ;; esac
  fi
  mode=$(head -n 1 /sys/class/drm/card0-Virtual-1/modes 2>/dev/null)
  [ "$mode" != "$lastMode" ] && say "GUEST-MODE:$mode" && lastMode="$mode"
  sleep 1
done
INIT
chmod +x initrd/init
(cd initrd && find . | ../initrd/bin/busybox cpio -o -H newc 2>/dev/null | gzip -1) > "$out/initrd.gz.part"
cp unpacked/boot/vmlinuz-* "$out/vmlinuz.part"
mv "$out/initrd.gz.part" "$out/initrd.gz"
mv "$out/vmlinuz.part" "$out/vmlinuz"

mkdir -p iso/boot/grub
cp "$out/vmlinuz" "$out/initrd.gz" iso/
cat > iso/boot/grub/grub.cfg <<'GRUB'
set timeout=0
menuentry "agent guest" {
  linux /vmlinuz console=ttyS0 quiet
  initrd /initrd.gz
}
GRUB
grub-mkrescue -o "$out/agent.iso.part" iso > grub-mkrescue.log 2>&1 ||
  { cat grub-mkrescue.log >&2; exit 1; }
mv "$out/agent.iso.part" "$out/agent.iso"
echo "$version" > "$out/made-by"
