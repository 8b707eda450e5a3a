# Sourced by the test-guest scripts: the steps of every guest assembled from Debian packages.
#
# debian_guest_begin OUTDIR FILE…
#   Takes OUTDIR's lock and exits at once when every FILE is there and was made by this version
#   of the calling script and of this file; otherwise removes FILEs and continues in a fresh
#   work folder, removed on exit. Sets $out.
# debian_guest_unpack PACKAGE…
#   Downloads the packages and Debian's current kernel with apt-get download (never installing
#   them on the host) and unpacks them into unpacked/; sets $modules to the kernel's module
#   folder. Exits with 3 when the packages cannot be downloaded.
# debian_guest_copy_libraries BINARY…
#   Copies the libraries the binaries load into initrd/, at their own paths.
# debian_guest_pack
#   Packs initrd/ as OUTDIR/initrd.gz and puts the kernel beside it as OUTDIR/vmlinuz, each
#   under its name only once whole.
# debian_guest_done
#   Marks OUTDIR as made by this version.

debian_guest_begin() {
  out="$1"
  shift
  guest_files=("$@")
  guest_version="$(cat "${BASH_SOURCE[1]}" "${BASH_SOURCE[0]}" | sha256sum)"
  mkdir -p "$out"
  exec 9>"$out/.lock"
  flock 9
  local made=yes file
  for file in "${guest_files[@]}"; do [ -s "$out/$file" ] || made=no; done
  [ "$made" = yes ] && [ "$(cat "$out/made-by" 2>/dev/null)" = "$guest_version" ] && exit 0
  for file in "${guest_files[@]}" made-by; do rm -f "$out/$file"; done
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  cd "$work"
}

debian_guest_unpack() {
  local kernel_package deb
  kernel_package="$(apt-cache depends linux-image-amd64 |
    awk '/Depends: linux-image-[0-9]/ {print $2; exit}')"
  mkdir debs
  (cd debs && apt-get download -q "$kernel_package" "$@" >/dev/null 2>&1) ||
    { echo "apt-get download failed" >&2; exit 3; }
  for deb in debs/*.deb; do dpkg-deb -x "$deb" unpacked; done
  modules="$(echo unpacked/lib/modules/*/kernel)"
}

debian_guest_copy_libraries() {
  local binary
  for binary in "$@"; do ldd "$binary"; done |
    awk '/=> \// {print $3} /^\t\/lib/ {print $1}' | sort -u | while read -r library; do
      mkdir -p "initrd$(dirname "$library")"
      cp -L "$library" "initrd$library"
    done
}

debian_guest_pack() {
  (cd initrd && find . | ../initrd/bin/busybox cpio -o -H newc 2>/dev/null | gzip -1) > "$out/initrd.gz.part"
  cp unpacked/boot/vmlinuz-* "$out/vmlinuz.part"
  mv "$out/initrd.gz.part" "$out/initrd.gz"
  mv "$out/vmlinuz.part" "$out/vmlinuz"
}

debian_guest_done() {
  echo "$guest_version" > "$out/made-by"
}
