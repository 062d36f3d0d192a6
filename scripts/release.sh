#!/usr/bin/env bash
# Makes a release: the Windows executable built with one firmware image and version, optionally
# signed (Authenticode), beside SHA256SUMS and a release.json that says what it holds.
#   scripts/release.sh --image FILE --version VERSION [--out DIR]
#                      [--sign FILE.p12 --password-file FILE [--timestamp URL]] [--no-image-check]
# FILE is raw binary (.bin), Intel HEX (.hex, .ihex), S-records (.srec, .s19, .s28, .s37, .mot)
# or Arm ELF (.elf, .axf) for flash address 0x08004000. Builds in build/release-windows, then
# writes DIR (default dist/): firmware_update-VERSION.exe, SHA256SUMS, release.json. An input
# that is missing, unreadable, of unknown format, refused or unsignable ends it with one line
# on stderr and exit code 1, with nothing written to DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "release: $*" >&2
  exit 1
}
usage="usage: scripts/release.sh --image FILE --version VERSION [--out DIR] [--sign FILE.p12 --password-file FILE [--timestamp URL]] [--no-image-check]"

image="" version="" out=dist sign="" password="" timestamp="" check=ON
while [ $# -gt 0 ]; do
  case $1 in
    --no-image-check) check=OFF; shift; continue ;;
    --image | --version | --out | --sign | --password-file | --timestamp)
      [ $# -ge 2 ] || fail "$1 needs a value ($usage)" ;;
    *) fail "unknown argument $1 ($usage)" ;;
  esac
  case $1 in
    --image) image=$2 ;;
    --version) version=$2 ;;
    --out) out=$2 ;;
    --sign) sign=$2 ;;
    --password-file) password=$2 ;;
    --timestamp) timestamp=$2 ;;
  esac
  shift 2
done
[ -n "$image" ] && [ -n "$version" ] || fail "$usage"
[ "${sign:+x}" = "${password:+x}" ] || fail "--sign and --password-file go together"
[ -z "$timestamp" ] || [ -n "$sign" ] || fail "--timestamp needs --sign"
for file in "$image" ${sign:+"$sign"} ${password:+"$password"}; do
  [ -e "$file" ] || fail "$file: no such file"
  [ -f "$file" ] || fail "$file: not a file"
  [ -r "$file" ] || fail "$file: cannot read it"
done
image=$(realpath -s -- "$image")  # its own name, even through a link: the executable shows it
out=$(realpath -m -- "$out")
if [ -n "$sign" ]; then sign=$(realpath -- "$sign") password=$(realpath -- "$password"); fi
cd "$root"

"$root/scripts/setup.sh" cmake make g++ python3 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 \
  binutils-arm-none-eabi osslsigncode openssl

build=$root/build/release-windows
mkdir -p "$build"
stage=$(mktemp -d "$build/stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
log=$build/release.log

if [ -n "$sign" ]; then
  # Opening the key now saves a build when the password is wrong. Its CA certificates, with
  # the system's, are what the signature is verified against at the end.
  openssl pkcs12 -in "$sign" -passin "file:$password" -nokeys -cacerts -out "$stage/chain.pem" 2>/dev/null ||
    fail "cannot open $(basename "$sign") with the password in $(basename "$password"): wrong password, or not a PKCS#12 file"
  if [ -r /etc/ssl/certs/ca-certificates.crt ]; then cat /etc/ssl/certs/ca-certificates.crt >>"$stage/chain.pem"; fi
fi

# The first line of CMake's first error: the image check's and the conversion's are one line.
refusal() {
  awk '/^CMake Error/ { getline; sub(/^ +/, ""); print; found = 1; exit } END { if (!found) exit 1 }' "$log" ||
    echo "the build failed; see $log"
}
echo "release: building $version with $(basename "$image") in ${build#"$root"/}"
cmake --preset windows -B "$build" -DFIRMWARE_IMAGE="$image" -DFIRMWARE_VERSION="$version" \
  -DFIRMWARE_IMAGE_CHECK=$check >"$log" 2>&1 || fail "$(refusal)"
cmake --build "$build" --target firmware_update -j2 >>"$log" 2>&1 || fail "$(refusal)"
if [ $check = OFF ]; then
  echo "release: WARNING: the image check was skipped (--no-image-check): $(basename "$image") was embedded unchecked" >&2
fi

exe=firmware_update-$version.exe
signed=false
if [ -n "$sign" ]; then
  # Without a time stamp the signature stops being valid when the certificate expires; where a
  # network exists, --timestamp URL asks a time-stamp server to countersign it.
  osslsigncode sign -pkcs12 "$sign" -readpass "$password" -n "Device Firmware Update Tool" -h sha256 \
    ${timestamp:+-t "$timestamp"} -in "$build/ui/firmware_update.exe" -out "$stage/$exe" >"$stage/sign.log" 2>&1 ||
    fail "cannot sign with $(basename "$sign"): $(grep -v '^Failed$' "$stage/sign.log" | head -n 1)"
  osslsigncode verify -in "$stage/$exe" -CAfile "$stage/chain.pem" >"$stage/verify.log" 2>&1 ||
    fail "the signature of $exe does not verify: $(grep -m 1 -i 'error\|fail' "$stage/verify.log")"
  signed=true
else
  cp "$build/ui/firmware_update.exe" "$stage/$exe"
fi

(cd "$stage" && sha256sum "$exe" >SHA256SUMS)
commit=$(git -C "$root" rev-parse HEAD 2>/dev/null || echo unknown)
modified=false
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no 2>/dev/null)" ]; then modified=true; fi
python3 - "$build/firmware_image/image.json" "$stage/$exe" "$version" $signed "$commit" $modified \
  >"$stage/release.json" <<'EOF'
import hashlib, json, os, sys
image_json, exe, version, signed, commit, modified = sys.argv[1:]
with open(image_json) as f:
    image = json.load(f)
with open(exe, "rb") as f:
    data = f.read()
executable = {"file": os.path.basename(exe), "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
              "signed": signed == "true"}
release = {"version": version, "image": image, "executable": executable, "commit": commit,
           "uncommitted_changes": modified == "true"}
print(json.dumps(release, indent=2))
EOF

# Into place only now, release.json last: a DIR with it holds a whole release.
mkdir -p "$out"
mv "$stage/$exe" "$stage/SHA256SUMS" "$out/"
mv "$stage/release.json" "$out/"
echo "release: $out/$exe, $(stat -c %s "$out/$exe") bytes, $([ $signed = true ] && echo signed || echo unsigned)"
echo "release: $(grep -m 1 -o 'Firmware image .*' "$log")"
