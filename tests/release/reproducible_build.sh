#!/usr/bin/env bash
# Builds both executables again through the release script, in a folder of its own and without
# the compiler cache, and compares them with the first build: the same image and version give
# the same bytes, in whichever folder they were compiled.
#   reproducible_build.sh SOURCE_DIR WINDOW_EXE CONSOLE_EXE OUT_DIR IMAGE VERSION ON|OFF(image check)
set -euo pipefail
source_dir=$1 window=$2 console=$3 out_dir=$4 image=$5 version=$6 check=$7
rm -rf "$out_dir"
mkdir -p "$out_dir"
unchecked=()
[ "$check" = ON ] || unchecked=(--no-image-check)
# Every object compiled anew: objects from the cache could be the first build's own.
CCACHE_DISABLE=1 "$source_dir/scripts/release.sh" --image "$image" --version "$version" "${unchecked[@]}" \
  --out "$out_dir/release" >/dev/null
for pair in "$window:firmware_update-$version.exe" "$console:firmware-update-console-$version.exe"; do
  first=${pair%%:*} second=$out_dir/release/${pair#*:}
  if ! cmp "$first" "$second"; then
    echo "reproducible: $second differs from the first build ($first)"
    exit 1
  fi
  echo "reproducible: $(basename "$first"): $(sha256sum <"$first" | cut -c1-64), $(stat -c %s "$first") bytes, built twice"
done
