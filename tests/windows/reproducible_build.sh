#!/usr/bin/env bash
# Builds the executable again in another folder, and once more through the release script, and
# compares both with the first build: the same image and version give the same bytes.
#   reproducible_build.sh SOURCE_DIR FIRST_EXE SECOND_DIR IMAGE VERSION ON|OFF(image check)
set -euo pipefail
source_dir=$1 first=$2 second_dir=$3 image=$4 version=$5 check=$6
rm -rf "$second_dir"
cmake -S "$source_dir" -B "$second_dir" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
  -DFIRMWARE_IMAGE="$image" -DFIRMWARE_VERSION="$version" -DFIRMWARE_IMAGE_CHECK="$check" >/dev/null
cmake --build "$second_dir" --target firmware_update -j2 >/dev/null
unchecked=()
[ "$check" = ON ] || unchecked=(--no-image-check)
"$source_dir/scripts/release.sh" --image "$image" --version "$version" "${unchecked[@]}" \
  --out "$second_dir/release" >/dev/null
for second in "$second_dir/ui/firmware_update.exe" "$second_dir/release/firmware_update-$version.exe"; do
  if ! cmp "$first" "$second"; then
    echo "reproducible: $second differs from the first build"
    exit 1
  fi
done
echo "reproducible: $(sha256sum < "$first" | cut -c1-64) $(stat -c %s "$first") bytes, built twice and released"
