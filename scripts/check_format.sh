#!/usr/bin/env bash
# Fails when a tracked C++ source differs from what clang-format makes of it
# (.clang-format at the root, 100 columns in the Qt folders).
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z -- '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format --dry-run -Werror
echo "check_format.sh: every source is formatted"
