#!/bin/sh
# Soak run of the built service (see bench/soak.cpp): builds nothing, runs build/bench/soak.
#   bench/soak.sh [--minutes 10] [--files 50000] [--ops-per-sec 6] [--warmup-seconds S]
# BUILD names another build directory (default: build).
set -eu
build=${BUILD:-build}
for f in "$build/vornfilesync" "$build/bench/soak"; do
  if [ ! -x "$f" ]; then
    echo "soak: $f is missing; build it first: cmake --build $build --target vornfilesync soak" >&2
    exit 2
  fi
done
exec "$build/bench/soak" "$@"
