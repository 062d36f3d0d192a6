#!/usr/bin/env bash
# Fuzzes with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer: the update engine
# (arbitrary reads into poll_updater from every state, arbitrary frames into reply_is_valid) and
# the firmware file reader (arbitrary bytes as raw, Intel HEX, S-records and ELF).
#   scripts/fuzz.sh [RUNS]   (default 10000000 executions each; new finds go to build/fuzz/found-*)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10000000}

command -v clang++ >/dev/null || { apt-get update -qq && apt-get install -y -qq clang libclang-rt-14-dev >/dev/null; }
mkdir -p build/fuzz/found-updater build/fuzz/found-firmware_file
flags=(-std=c++17 -g -O1 -Wall -Wextra -Werror -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
echo "fuzz: building"
clang++ "${flags[@]}" -Iengine engine/frame_codec.cpp engine/updater.cpp engine/report.cpp \
  tests/fuzz/fuzz_updater.cpp -o build/fuzz/fuzz_updater
clang++ "${flags[@]}" -Iimage -Iengine image/firmware_file.cpp tests/fuzz/fuzz_firmware_file.cpp \
  -o build/fuzz/fuzz_firmware_file
for target in updater:corpus firmware_file:firmware_file_corpus; do
  name=${target%%:*}
  echo "fuzz: $name, $runs executions"
  build/fuzz/fuzz_"$name" -runs="$runs" -max_len=4096 -print_final_stats=1 \
    build/fuzz/found-"$name" tests/fuzz/"${target#*:}" 2>&1 | grep -E "^#|stat::|ERROR|SUMMARY|Done" | tail -n 12
done
