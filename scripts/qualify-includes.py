#!/usr/bin/env python3
"""Checks that an #include crossing a top-level folder names that folder ("runtime/VMInstance.h",
not "VMInstance.h"), so a reader knows where a file is. With --fix, rewrites them.

A quoted include is left alone when the file is found next to the including file or under the
including file's own top-level folder (ui/ + "common/Palette.h"); otherwise, when exactly one
top-level folder holds it, it must be spelled from the repository's root."""
import pathlib
import re
import subprocess
import sys

FOLDERS = ["library", "runtime", "install", "update", "ui", "app", "cli"]
INCLUDE = re.compile(r'^(\s*#\s*include\s+)"([^"]+)"', re.M)

root = pathlib.Path(__file__).resolve().parent.parent
fix = "--fix" in sys.argv[1:]
files = subprocess.run(["git", "ls-files", "*.cpp", "*.h"], cwd=root, check=True,
                       capture_output=True, text=True).stdout.split()


def own_folder(path):
    parts = pathlib.PurePosixPath(path).parts
    return parts[0] if parts and parts[0] in FOLDERS else None


def qualified(path, name):
    here = (root / path).parent
    if (here / name).is_file():
        return None
    mine = own_folder(path)
    if mine and (root / mine / name).is_file():
        return None
    if name.split("/")[0] in FOLDERS and (root / name).is_file():
        return None
    holders = [folder for folder in FOLDERS if (root / folder / name).is_file()]
    return f"{holders[0]}/{name}" if len(holders) == 1 else None


wrong = 0
for path in files:
    text = (root / path).read_text(encoding="utf-8")

    def rewrite(match):
        global wrong
        better = qualified(path, match.group(2))
        if not better:
            return match.group(0)
        wrong += 1
        if not fix:
            print(f'{path}: #include "{match.group(2)}" should be "{better}"')
        return f'{match.group(1)}"{better}"'

    new = INCLUDE.sub(rewrite, text)
    # Two spellings of one header become one line after the rewrite: keep the first.
    seen = set()
    lines = []
    for line in new.split("\n"):
        match = INCLUDE.match(line)
        if match and match.group(2) in seen:
            wrong += 1
            if not fix:
                print(f'{path}: "{match.group(2)}" is included twice')
            continue
        if match:
            seen.add(match.group(2))
        lines.append(line)
    new = "\n".join(lines)
    if fix and new != text:
        (root / path).write_text(new, encoding="utf-8")

if wrong and not fix:
    print("Includes from another top-level folder name it: run scripts/check-format.sh --fix",
          file=sys.stderr)
    sys.exit(1)
