#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the installed layout:
# the program, its engine where the program looks for it, the desktop entry
# (valid for desktop-file-validate, claiming no MIME type), the icon and the
# licence documents.
#
#   install_check.sh BUILD_DIR
set -uo pipefail

build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

if ! cmake --install "$build" --prefix "$prefix" >/dev/null; then
  echo "FAIL: cmake --install"
  exit 1
fi

status=0
for file in bin/vantoc libexec/kestrune/quenby share/applications/app.kestrune.vantoc.desktop \
            share/icons/hicolor/scalable/apps/app.kestrune.vantoc.svg \
            share/kestrune/marlet-licenses/EULA.txt; do
  if [ ! -e "$prefix/$file" ]; then
    echo "FAIL: $file is not installed"
    status=1
  fi
done

entry="$prefix/share/applications/app.kestrune.vantoc.desktop"
if [ -e "$entry" ]; then
  # The program opens no folder given on its command line: claiming folders
  # would make it the desktop's folder opener.
  if grep -q '^MimeType=' "$entry"; then
    echo "FAIL: the desktop entry claims MIME types"
    status=1
  fi
  if grep -q '^Exec=.*%[fFuU]' "$entry"; then
    echo "FAIL: the desktop entry's Exec takes files it would ignore"
    status=1
  fi
  if command -v desktop-file-validate >/dev/null; then
    if ! desktop-file-validate "$entry"; then
      echo "FAIL: desktop-file-validate rejects the desktop entry"
      status=1
    fi
  else
    echo "skipped: desktop-file-validate is not installed (package desktop-file-utils)"
  fi
fi

[ $status -eq 0 ] && echo "install layout ok"
exit $status
