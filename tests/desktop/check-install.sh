#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR and checks the installed files as a desktop, a
# software centre and man would read them, then runs the installed programs.
set -euo pipefail
build=$1 appId=$2 version=$3 releaseDate=$4

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
DESTDIR="$tmp" cmake --install "$build" --prefix /usr >/dev/null
root="$tmp/usr"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

for program in halvern halvernctl; do
  [ -x "$root/bin/$program" ] || fail "bin/$program is not installed"
done

desktop="$root/share/applications/$appId.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
[ "$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")" = halvern ] || fail "the desktop entry does not start halvern"
[ "$(sed -n 's/^Icon=//p' "$desktop")" = "$appId" ] || fail "the desktop entry's icon is not $appId"

metainfo="$root/share/metainfo/$appId.metainfo.xml"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects $metainfo"
grep -q "<launchable type=\"desktop-id\">$appId.desktop</launchable>" "$metainfo" ||
  fail "the metainfo does not launch $appId.desktop"
grep -q "<release version=\"$version\" date=\"$releaseDate\"" "$metainfo" ||
  fail "the metainfo does not name release $version of $releaseDate"

# Icons: the scalable drawing and each PNG at the size its folder names (from the PNG header).
[ -s "$root/share/icons/hicolor/scalable/apps/$appId.svg" ] || fail "no scalable icon"
pngCount=0
for png in "$root"/share/icons/hicolor/*x*/apps/"$appId".png; do
  [ -e "$png" ] || continue
  pngCount=$((pngCount + 1))
  size=$(basename "$(dirname "$(dirname "$png")")")
  read -r w1 w2 w3 w4 h1 h2 h3 h4 < <(od -An -tu1 -j16 -N8 "$png")
  actual="$(((w1 << 24) | (w2 << 16) | (w3 << 8) | w4))x$(((h1 << 24) | (h2 << 16) | (h3 << 8) | h4))"
  [ "$actual" = "$size" ] || fail "$png is $actual, not $size"
done
for size in 16x16 32x32 48x48 256x256; do
  [ -e "$root/share/icons/hicolor/$size/apps/$appId.png" ] || fail "no $size icon"
done

# Manual pages: no warning from groff, and a NAME line man's index can read.
for page in halvern halvernctl; do
  man1="$root/share/man/man1/$page.1.gz"
  [ -s "$man1" ] || { fail "no manual page $page(1)"; continue; }
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$man1" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page(1) has warnings: $warnings"
  LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$man1" 2>/dev/null | grep -Eq "^ *$page +- " || fail "$page(1) has no NAME line"
done

# Every command halvernctl offers is documented and completed.
commands=$("$root/bin/halvernctl" --help | sed -n 's/^  \([a-z]\+\) .*/\1/p')
[ -n "$commands" ] || fail "halvernctl --help lists no commands"
bashCompletion="$root/share/bash-completion/completions/halvernctl"
offered=$(bash -c 'source "$1"; COMP_WORDS=(halvernctl ""); COMP_CWORD=1; _halvernctl; printf "%s\n" "${COMPREPLY[@]}"' _ "$bashCompletion")
for command in $commands; do
  zgrep -q "^\.B $command\b" "$root/share/man/man1/halvernctl.1.gz" || fail "halvernctl(1) does not describe $command"
  grep -qx "$command" <<<"$offered" || fail "bash completion does not offer $command"
done
command -v zsh >/dev/null && { zsh -n "$root"/share/zsh/*/_halvernctl || fail "zsh completion does not parse"; }
command -v fish >/dev/null && { fish -n "$root/share/fish/vendor_completions.d/halvernctl.fish" || fail "fish completion does not parse"; }

# The installed programs run from their installed paths.
mkdir "$tmp/library"
"$root/bin/halvernctl" --library "$tmp/library" list | grep -q '^NAME' || fail "installed halvernctl list failed"
[ "$("$root/bin/halvern" --version)" = "Halvern $version" ] || fail "installed halvern --version is not Halvern $version"

# The installed program finds each of its components where it was installed, and says why in a
# sentence when one is missing.
checkComponent() {
  local option=$1 file=$2 what=$3 explanation=$4 module reason
  "$root/bin/halvern" "$option" >/dev/null || fail "installed halvern cannot load its $what component"
  module=$(find "$root/lib" -name "$file")
  if [ -z "$module" ]; then
    fail "the $what component is not installed"
    return
  fi
  mv "$module" "$module.away"
  if reason=$("$root/bin/halvern" "$option" 2>&1); then
    fail "installed halvern loads a $what component that is not there"
  fi
  grep -q "$explanation.*No such file or directory" <<<"$reason" ||
    fail "a missing $what component is not explained: $reason"
  mv "$module.away" "$module"
}
checkComponent --check-display halvern_display.so display "display cannot be shown: "
checkComponent --check-network halvern_network.so network "can't check for updates: "

# Qt Network (and Kerberos, libproxy and the rest it brings) is the network component's alone.
for program in halvern halvernctl; do
  if readelf -d "$root/bin/$program" | grep -q 'NEEDED.*libQt6Network'; then
    fail "installed $program links Qt Network"
  fi
done

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "installed files validate ($pngCount PNG icon sizes)"
