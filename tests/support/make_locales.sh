#!/usr/bin/env bash
# Compiles the locales the tests run the program under into a private folder
# (used as LOCPATH), so a German or Greek desktop is tested with its real
# number, date and character rules whatever the machine has installed.
# Needs the locale sources of Debian's "locales" package.
set -euo pipefail
out=$1
shift
mkdir -p "$out"
for name in "$@"; do  # e.g. de_DE.UTF-8
  lang=${name%%.*}
  charmap=${name#*.}
  if [[ ! -f $out/$name/LC_NUMERIC ]]; then
    localedef -i "$lang" -f "$charmap" "$out/$name"
  fi
done
touch "$out/.stamp"
