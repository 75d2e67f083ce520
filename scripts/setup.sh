#!/usr/bin/env bash
# Installs what the build, the tests and the demo need (Debian 12 packages,
# only those missing), then configures and builds into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config clang-format valgrind
  libtbb-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-svg-dev libqt6svg6 qt6-translations-l10n
  ffmpeg
  xvfb xdotool imagemagick fonts-wqy-microhei
  desktop-file-utils dbus-daemon
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

jobs=$(nproc 2>/dev/null || echo 2)
# One configuration for the demo and the tests alike: any difference in the
# compile commands would make each rebuild the whole tree after the other.
# Warnings are errors only when asked for (KESTRUNE_WERROR=ON, as CI does): a
# newer compiler than ours warns of things ours does not, and that must not
# stop a user's build.
case "${KESTRUNE_WERROR:-OFF}" in
  ON | on | 1) werror=ON ;;
  OFF | off | 0) werror=OFF ;;
  *)
    echo "setup: KESTRUNE_WERROR must be ON or OFF, not '$KESTRUNE_WERROR'" >&2
    exit 2
    ;;
esac
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_WERROR="$werror" >/dev/null
cmake --build build -j"$jobs"
