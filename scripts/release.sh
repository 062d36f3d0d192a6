#!/usr/bin/env bash
# Makes a release: the Windows executables (the window tool and the command line for Windows)
# built with one firmware image and version, optionally signed (Authenticode), beside SHA256SUMS
# and a release.json that says what they hold.
#   scripts/release.sh --image FILE --version VERSION [--out DIR]
#                      [--sign FILE.p12 --password-file FILE [--timestamp URL]] [--no-image-check]
# FILE is raw binary (.bin), Intel HEX (.hex, .ihex), S-records (.srec, .s19, .s28, .s37, .mot)
# or Arm ELF (.elf, .axf) for flash address 0x08004000. Builds in a folder of its own under
# build/release-windows, then writes DIR (default dist/): firmware_update-VERSION.exe (the
# window tool), firmware-update-console-VERSION.exe (the command line), SHA256SUMS, release.json. DIR is new, empty, or holds an earlier release of this script, which
# is replaced. Every failure ends it with one line on stderr, beginning "release:", and exit
# code 1, with nothing written to DIR.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

fail() {
  echo "release: $*" >&2
  exit 1
}
trap 'fail "stopped: \"$BASH_COMMAND\" failed (line $LINENO)"' ERR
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

# CMake would split the path at a ';'. The version's format is the build's to judge.
case $image in *";"*) fail "firmware image $(basename "$image"): its path holds a ';', which CMake takes for a list separator: rename it" ;; esac
exe=firmware_update-$version.exe
# The command line for Windows, beside the window tool: a name that cannot be taken for it.
console=firmware-update-console-$version.exe
[ ${#console} -le 255 ] ||
  fail "version of ${#version} characters: too long for the file name firmware-update-console-VERSION.exe (at most $((255 - ${#console} + ${#version})))"

# DIR is to hold one release and nothing else. The files of an earlier release of ours there are
# replaced (at the end, so that a failed run leaves them whole); anything else is refused.
# Prints the earlier release's files, one a line, or the refusal.
earlier_release() {
  python3 - "$out" <<'EOF'
import json, os, re, sys
out = sys.argv[1]
if not os.path.exists(out):
    sys.exit(0)
if not os.path.isdir(out):
    print("--out %s is not a folder" % out)
    sys.exit(1)
ours = {"SHA256SUMS", "release.json"}
try:
    with open(os.path.join(out, "SHA256SUMS")) as f:
        ours.update(re.findall(r"^[0-9a-f]{64}  ((?:firmware_update-|firmware-update-console-)[^/\n]+\.exe)$",
                               f.read(), re.M))
except (OSError, ValueError):
    pass
try:
    with open(os.path.join(out, "release.json")) as f:
        meta = json.load(f)
    for key in ("executable", "console_executable"):
        named = meta.get(key, {}).get("file", "")
        if re.fullmatch(r"(firmware_update-|firmware-update-console-)[^/]+\.exe", named):
            ours.add(named)
except (OSError, ValueError, KeyError, TypeError):
    pass
names = sorted(os.listdir(out))
others = [n for n in names if n not in ours or not os.path.isfile(os.path.join(out, n))]
if others:
    print("--out %s holds %s, which no release of ours wrote: give a new or empty folder"
          % (out, ", ".join(others[:3]) + (" and %d more" % (len(others) - 3) if len(others) > 3 else "")))
    sys.exit(1)
print("\n".join(names))
EOF
}

setup_log=$(mktemp)
"$root/scripts/setup.sh" cmake ninja-build g++ python3 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 \
  binutils-arm-none-eabi osslsigncode openssl ccache >"$setup_log" 2>&1 ||
  fail "installing what it needs failed: $(grep -v '^ *$' "$setup_log" | tail -n 1)"
rm -f "$setup_log"
earlier=$(earlier_release) || fail "$earlier"  # python3 is among what setup.sh installs
[ ! -d "$out" ] || [ -w "$out" ] || fail "--out $out: cannot write there"

# Each run builds in a folder of its own, so that runs at once do not build into each other.
# The build maps its path out of the executable (-ffile-prefix-map): any folder, the same bytes.
base=$root/build/release-windows
mkdir -p "$base"
build=$(mktemp -d "$base/run.XXXXXX")
stage=$build/stage
mkdir "$stage"
log=$(mktemp --suffix=.log "$base/release.XXXXXX")
# The releases share a compiler cache: a folder of their own each, but -ffile-prefix-map maps the
# folder out of every object, and CCACHE_BASEDIR (the build folder: paths in it are written
# relative to it, the sources' stay as they are) out of the cache's key, so only the files that
# hold the image or the version are compiled again. scripts/test.sh fills the same cache with the
# Windows build (build/windows as its CCACHE_BASEDIR).
launchers=()
if command -v ccache >/dev/null; then
  # Depend mode: a miss is one compile, without a second pass of the preprocessor.
  export CCACHE_BASEDIR=$build CCACHE_DIR=${CCACHE_DIR:-$base/ccache} CCACHE_DEPEND=1
  launchers=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
keep_log=false
finish() {
  rm -rf "$build"
  if [ "$1" = 0 ] || [ $keep_log = false ]; then rm -f "$log"; fi
}
trap 'finish $?' EXIT

if [ -n "$sign" ]; then
  # Opening the key now saves a build when the password is wrong, the key is missing or the
  # certificate is not for signing code. Its CA certificates, with the system's, are what the
  # signature is verified against at the end.
  key=$(basename "$sign")
  openssl pkcs12 -in "$sign" -passin "file:$password" -nokeys -cacerts -out "$stage/chain.pem" 2>/dev/null ||
    fail "cannot open $key with the password in $(basename "$password"): wrong password, or not a PKCS#12 file"
  openssl pkcs12 -in "$sign" -passin "file:$password" -nocerts -nodes 2>/dev/null | grep -c "PRIVATE KEY" >/dev/null ||
    fail "$key holds no private key: export the certificate with its key (openssl pkcs12 -export -inkey KEY ...)"
  openssl pkcs12 -in "$sign" -passin "file:$password" -clcerts -nokeys -out "$stage/signer.pem" 2>/dev/null
  grep -q "BEGIN CERTIFICATE" "$stage/signer.pem" || fail "$key holds no certificate for its key"
  subject=$(openssl x509 -in "$stage/signer.pem" -noout -subject -nameopt oneline | sed 's/^subject= *//')
  usages=$(openssl x509 -in "$stage/signer.pem" -noout -ext extendedKeyUsage 2>/dev/null || true)
  [[ $usages == *"Code Signing"* ]] ||
    fail "the certificate in $key ($subject) is not for code signing: its extended key usage lacks codeSigning"
  if [ -r /etc/ssl/certs/ca-certificates.crt ]; then cat /etc/ssl/certs/ca-certificates.crt >>"$stage/chain.pem"; fi
fi

# The commit built from. When git cannot read the repository (say, "dubious ownership" in a CI
# container), the commit and its state are unknown, and release.json says so with null.
commit="" modified=""
if commit=$(git -C "$root" rev-parse HEAD 2>"$stage/git.log") &&
  changes=$(git -C "$root" status --porcelain --untracked-files=no 2>"$stage/git.log"); then
  if [ -n "$changes" ]; then modified=true; else modified=false; fi
else
  commit=""
  echo "release: WARNING: git cannot read the repository ($(grep -m 1 -v '^ *$' "$stage/git.log" || echo "no reason given")): release.json gives its commit and state as unknown" >&2
fi

# The first line of CMake's first error: the image check's and the conversion's are one line.
refusal() {
  awk '/^CMake Error/ { getline; sub(/^ +/, ""); print; found = 1; exit } END { if (!found) exit 1 }' "$log"
}
build_failed() {
  local reason
  reason=$(refusal) || { keep_log=true; reason="the build failed; see ${log#"$root"/}"; }
  fail "$reason"
}
# The image and the version are judged first, by the module the build includes, in a project that
# needs no compiler (the one the image format tests configure): a refusal then costs a second, not
# a configure of the whole build.
# The host program that reads and checks the image is compiled once for the releases made here:
# each configure finds a copy, with its time, and compiles it again only when a source is newer.
checker=$base/check_image
for dir in "$build/image/firmware_image" "$build/firmware_image"; do
  mkdir -p "$dir"
  if [ -x "$checker" ]; then cp -p "$checker" "$dir/check_image"; fi
done
cmake -S "$root/tests/image_formats" -B "$build/image" -DFIRMWARE_IMAGE="$image" -DFIRMWARE_VERSION="$version" \
  -DFIRMWARE_IMAGE_CHECK=$check >"$log" 2>&1 || build_failed
if [ ! -e "$checker" ] || [ "$build/image/firmware_image/check_image" -nt "$checker" ]; then
  cp -p "$build/image/firmware_image/check_image" "$checker.$$"
  mv -f "$checker.$$" "$checker"
  cp -p "$checker" "$build/firmware_image/check_image"
fi
echo "release: building $version with $(basename "$image") in ${build#"$root"/}"
# The two executables alone: without the tests, whose configure would take longer than the build.
cmake --preset windows -B "$build" -DFIRMWARE_IMAGE="$image" -DFIRMWARE_VERSION="$version" \
  -DFIRMWARE_IMAGE_CHECK=$check -DFWU_BUILD_TESTS=OFF "${launchers[@]}" >"$log" 2>&1 || build_failed
cmake --build "$build" --target firmware_update firmware-update -j2 >>"$log" 2>&1 || build_failed
if [ $check = OFF ]; then
  echo "release: WARNING: the image check was skipped (--no-image-check): $(basename "$image") was embedded unchecked" >&2
fi

# osslsigncode's first line of substance (its output may begin with a blank line or progress),
# with OpenSSL's reason when its error queue gives one.
osslsigncode_reason() {
  local line cause
  line=$(grep -m 1 -v -e '^ *$' -e '^Failed$' -e '^Connecting to ' -e '^[0-9A-F]*:error:' "$1" || true)
  cause=$(grep -m 1 '^[0-9A-F]*:error:' "$1" | cut -d: -f6 || true)
  echo "${line:-no reason given}${cause:+ ($cause)}"
}
signed=false
# Both executables, signed alike when a key is given.
for pair in "ui/firmware_update.exe:$exe" "cli/firmware-update.exe:$console"; do
  built=$build/${pair%%:*} name=${pair#*:}
  if [ -n "$sign" ]; then
    # Without a time stamp the signature stops being valid when the certificate expires; where a
    # network exists, --timestamp URL asks a time-stamp server to countersign it.
    osslsigncode sign -pkcs12 "$sign" -readpass "$password" -n "Device Firmware Update Tool" -h sha256 \
      ${timestamp:+-t "$timestamp"} -in "$built" -out "$stage/$name" >"$stage/sign.log" 2>&1 ||
      fail "cannot sign with $key: $(osslsigncode_reason "$stage/sign.log")"
    osslsigncode verify -in "$stage/$name" -CAfile "$stage/chain.pem" >"$stage/verify.log" 2>&1 ||
      fail "the signature of $name does not verify: $(osslsigncode_reason "$stage/verify.log")"
  else
    cp "$built" "$stage/$name"
  fi
done
[ -z "$sign" ] || signed=true

(cd "$stage" && sha256sum "$exe" "$console" >SHA256SUMS)
python3 - "$build/firmware_image/image.json" "$stage/$exe" "$stage/$console" "$version" $signed "$commit" \
  "$modified" >"$stage/release.json" <<'EOF'
import hashlib, json, os, sys
image_json, exe, console, version, signed, commit, modified = sys.argv[1:]
with open(image_json) as f:
    image = json.load(f)


def described(path):
    with open(path, "rb") as f:
        data = f.read()
    return {"file": os.path.basename(path), "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
            "signed": signed == "true"}


release = {"version": version, "image": image, "executable": described(exe),
           "console_executable": described(console), "commit": commit or None,
           "uncommitted_changes": {"true": True, "false": False}.get(modified)}
print(json.dumps(release, indent=2))
EOF

# Into place only now, one run at a time, release.json last: a DIR with it holds a whole release.
# An earlier release there goes first, its release.json before the rest.
exec 9>"$base/place.lock"
flock 9
earlier=$(earlier_release) || fail "$earlier"
mkdir -p "$out" 2>"$stage/mkdir.log" || fail "cannot make --out $out: $(head -n 1 "$stage/mkdir.log")"
if [ -n "$earlier" ]; then
  mapfile -t files <<<"$earlier"
  echo "release: removing the earlier release in $out: ${files[*]}"
  (cd "$out" && rm -f release.json "${files[@]}")
fi
{ mv "$stage/$exe" "$stage/$console" "$stage/SHA256SUMS" "$out/" && mv "$stage/release.json" "$out/"; } 2>"$stage/mv.log" ||
  fail "cannot write the release to $out: $(head -n 1 "$stage/mv.log")"
flock -u 9
for name in "$exe" "$console"; do
  echo "release: $out/$name, $(stat -c %s "$out/$name") bytes, $([ $signed = true ] && echo signed || echo unsigned)"
done
echo "release: $(grep -m 1 -o 'Firmware image .*' "$log")"
