#!/usr/bin/env bash
# Builds sorvanta (installing what is missing) and starts the indexing service.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target sorvanta
exec build/bin/sorvanta --daemon "$@"
